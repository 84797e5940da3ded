// The latest-value scheduler: delivers only the newest of a stream of values to an asynchronous sink.

function copyValue(value) {
  if (!value || typeof value !== "object") return value;
  if (Array.isArray(value)) return [...value];
  const copy = {};
  for (const [key, member] of Object.entries(value)) copy[key] = Array.isArray(member) ? [...member] : member;
  return copy;
}

// Sends only the newest value, one request at a time, starts at least `interval` ms apart; a flush
// sends at once and settles when nothing is pending or in flight.
export function createLatestValueScheduler(send, options = {}) {
  const interval = options.interval ?? 16;
  const now = options.now ?? (() => performance.now());
  const setTimer = options.setTimer ?? ((callback, ms) => setTimeout(callback, ms));
  const clearTimer = options.clearTimer ?? ((id) => clearTimeout(id));
  const onResult = options.onResult ?? (() => {});
  const onError = options.onError ?? (() => {});
  let pending;
  let hasPending = false;
  let inFlight = null;
  let timer = null;
  let lastStart = -Infinity;

  function remember(value) {
    pending = copyValue(value);
    hasPending = true;
  }

  function cancelTimer() {
    if (timer !== null) clearTimer(timer);
    timer = null;
  }

  function schedule() {
    if (timer !== null || inFlight || !hasPending) return;
    timer = setTimer(() => {
      timer = null;
      sendNow();
    }, Math.max(0, Math.ceil(interval - (now() - lastStart))));
  }

  function sendNow() {
    if (inFlight || !hasPending) return;
    cancelTimer();
    const value = pending;
    pending = undefined;
    hasPending = false;
    lastStart = now();
    let sent;
    try {
      sent = Promise.resolve(send(value));
    } catch (error) {
      sent = Promise.reject(error);
    }
    // A throwing handler must not leave the request marked as in flight for good.
    const report = (handler, value) => {
      try {
        handler(value);
      } catch (error) {
        console.error(error);
      }
    };
    inFlight = sent
      .then((result) => {
        report(onResult, result);
        return { ok: true };
      }, (error) => {
        report(onError, error);
        return { ok: false, error };
      })
      .then((outcome) => {
        inFlight = null;
        schedule();
        return outcome;
      });
  }

  return {
    request(value) {
      remember(value);
      schedule();
    },
    async flush(value) {
      remember(value);
      cancelTimer();
      while (hasPending || inFlight) {
        if (!inFlight) sendNow();
        const outcome = await inFlight;
        if (!outcome.ok) throw outcome.error;
      }
    },
  };
}

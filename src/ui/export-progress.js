// Export progress and the remaining-time estimate.
//
// The estimate waits until a useful span of work (or two minutes) has passed, so the cheap rows at the
// start of an export (transparent padding) do not make it promise too much; the rate used is the
// slower of the recent one (about a minute, stretched back to the last completed advance) and the
// overall one.

const windowMs = 60000;

export function createExportProgress() {
  let start = null;
  let previousWork = 0;
  let baseline = 0;
  let lastChange = 0;
  let advanceOrigin = 0;
  let history = [];

  const reset = () => {
    start = null;
    history = [];
  };

  function track(work, now) {
    if (start === null || work < previousWork) {
      start = now;
      lastChange = now;
      advanceOrigin = now;
      previousWork = work;
      baseline = work;
      history = [{ time: now, work }];
    } else if (work > previousWork && now > lastChange) {
      advanceOrigin = lastChange;
      previousWork = work;
      lastChange = now;
    }
    const last = history[history.length - 1];
    if (last.time !== now) {
      const before = history[history.length - 2];
      if (before && before.work === work && last.work === work) last.time = now;
      else history.push({ time: now, work });
    }
    const keepFrom = Math.min(now - windowMs, advanceOrigin);
    while (history.length > 2 && history[1].time <= keepFrom) history.shift();
  }

  function estimate(work, now) {
    const windowStart = Math.max(start, Math.min(now - windowMs, advanceOrigin));
    const [first, second] = history;
    let startWork = first.work;
    if (second && second.time > first.time && windowStart > first.time) {
      const fraction = Math.min(1, (windowStart - first.time) / (second.time - first.time));
      startWork = first.work + (second.work - first.work) * fraction;
    }
    const recentRate = (work - startWork) / Math.max(1, now - windowStart);
    const conservativeRate = Math.min(recentRate, (work - baseline) / Math.max(1, now - start));
    // A stalled window gives no rate; keep estimating rather than show an endless time.
    if (!(conservativeRate > 0)) return null;
    const minutes = Math.ceil((100 - work) / conservativeRate / 60000 - 1e-9);
    if (!Number.isFinite(minutes)) return null;
    return minutes <= 1 ? "预计剩余不足 1 分钟" : `预计剩余 ${minutes} 分钟`;
  }

  return function update(active, progress, now, workProgress) {
    if (!active) {
      reset();
      return { visible: false, percent: 0, remaining: "" };
    }
    const number = Number(progress);
    const percent = Number.isNaN(number) ? 0 : Math.min(100, Math.max(0, number));
    const legacy = workProgress === undefined;
    let work = null;
    if (legacy) work = percent;
    else if (typeof workProgress === "number" && Number.isFinite(workProgress)) {
      work = Math.min(100, Math.max(0, workProgress));
    }
    if (work === null) reset();
    else track(work, now);

    let remaining = "正在估算…";
    if (percent >= 100) {
      remaining = "导出完成";
    } else if ((work !== null && work >= 100) || (legacy && percent >= 99)) {
      remaining = "正在完成…";
    } else if (work !== null && work > baseline && now - start >= 2000
        && (baseline >= 95 || now - start >= 120000 || (work - baseline >= 25 && now - start >= 10000))) {
      remaining = estimate(work, now) ?? remaining;
    }
    return { visible: true, percent, remaining };
  };
}

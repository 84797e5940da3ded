// The error dialog: shows a failure's text in a modal dialog; a text already on show, or one dismissed
// while the status poll keeps reporting it, is not shown again.

import { controller } from "./page-context.js";
import { $ } from "./dom.js";

export function errorText(error) {
  if (error && typeof error === "object" && typeof error.message === "string") return error.message;
  return String(error);
}

// A text the user dismissed is not reopened by the status poll until the text changes, so a renderer
// that has stopped cannot lock the window behind the dialog.
let dismissedPollError = "";

export function showError(error) {
  const text = errorText(error);
  console.warn(text);
  if (text === controller.lastError) return;
  controller.lastError = text;
  $("#error-text").textContent = text;
  const dialog = $("#error-dialog");
  if (!dialog.open) dialog.showModal();
}

export function showPolledError(error) {
  const text = errorText(error);
  if (text === dismissedPollError) return;
  showError(text);
}

// A status without an error forgets the dismissed text, so the same failure coming back is shown.
export function forgetDismissedPollError() {
  dismissedPollError = "";
}

// onClosed runs once the dialog has closed (the viewport gets its area back).
export function wireErrorDialog(onClosed) {
  const dialog = $("#error-dialog");
  $("#close-error").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    dismissedPollError = controller.lastError;
    controller.lastError = "";
    onClosed();
  });
}

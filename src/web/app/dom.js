// Small helpers over the page's elements that several parts of the page share.

export const $ = id => document.getElementById(id);

// The technician card's status line.
export function viewStatus(text) {
  $('viewStatus').textContent = text;
}

// Takes the picker's file and clears the picker, so that the same file can be chosen again.
export function takeChosen(picker) {
  const file = picker.files && picker.files[0];
  picker.value = '';
  return file;
}

// Hands `blob` to the browser as a download named `name`.
export function offerDownload(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

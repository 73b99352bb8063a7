// What a failed write of a user's file says: the path it was meant for, then
// the reason in plain words. The native side's system errors end with their
// code (" (os error 2)"), which tells the user nothing, and its refusal of a
// NUL in a path names an API the user never saw.
import { errorMessage } from './shell_link.js';

const OS_ERROR_CODE = / \(os error \d+\)$/;
export const NUL_IN_PATH_TEXT = 'a file name cannot contain a NUL character';

// A path as it can be shown: a NUL made visible.
const shownPath = (path) => String(path).replace(/\0/g, '\u2400');

// "<path>: <reason>", or the reason alone when no path was chosen yet.
export function fileErrorText(path, err) {
  const hasPath = typeof path === 'string' && path !== '';
  const reason = hasPath && path.includes('\0') ? NUL_IN_PATH_TEXT : errorMessage(err).replace(OS_ERROR_CODE, '');
  return hasPath ? `${shownPath(path)}: ${reason}` : reason;
}

// Per-frame coalescing: a job scheduled several times before the next
// animation frame runs once, with the arguments of its last scheduling.
const pending = new Map();
let frameRequested = false;

function runPending() {
  frameRequested = false;
  const jobs = [...pending.values()];
  pending.clear();
  for (const job of jobs) job();
}

export function scheduleFrame(key, job) {
  pending.set(key, job);
  if (!frameRequested) {
    frameRequested = true;
    requestAnimationFrame(runPending);
  }
}

export function nextFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

// Holds the page's command socket off the page's own thread, so answers keep
// arriving (and large ones are put together) while the page draws. The page
// posts "<id> <name>\n<arguments>" texts; the worker posts back every answer
// text, then { open: true } once the socket is open and { closed: true } when
// it closes or never opens.
let socket = null;
const queued = [];

try {
  socket = new WebSocket(new URL('api/socket', self.location.href).href.replace(/^http/, 'ws'));
  socket.onopen = () => {
    for (const text of queued.splice(0)) socket.send(text);
    self.postMessage({ open: true });
  };
  socket.onmessage = (e) => self.postMessage(String(e.data));
  socket.onclose = () => self.postMessage({ closed: true });
} catch {
  self.postMessage({ closed: true });
}

self.onmessage = (e) => {
  if (!socket) return;
  if (socket.readyState === WebSocket.OPEN) socket.send(e.data);
  else if (socket.readyState === WebSocket.CONNECTING) queued.push(e.data);
};

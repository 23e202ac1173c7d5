// DoH prober worker of the browser path. Placeholder: it answers nothing yet and is replaced
// by the worker that measures DNS over HTTPS from the page. On the desktop program the worker
// is loaded but never measures.
self.onmessage = () => {};

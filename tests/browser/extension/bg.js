// The test extension's service worker. It does nothing itself; the driver waits for it to know
// that the extension is registered before opening run.html.
self.addEventListener('install', () => {});

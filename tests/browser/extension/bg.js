// The test extension's service worker. The driver waits for it to know that the extension is
// registered before opening a page.
//
// Bank pages on http://127.0.0.1 (the manifest's externally_connectable) reach the bank's
// native-messaging host through it: each port a page opens to the extension becomes one port to
// the host; messages pass both ways unchanged and the end of either closes the other.
'use strict';

const BANK_HOST = 'com.qvt.uosrnb.nativernb';

self.addEventListener('install', () => {});

chrome.runtime.onConnectExternal.addListener((page) => {
  const host = chrome.runtime.connectNative(BANK_HOST);
  host.onMessage.addListener((m) => page.postMessage(m));
  host.onDisconnect.addListener(() => {
    const error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
    try {
      page.postMessage({hostDisconnected: true, error: error});
      page.disconnect();
    } catch (e) {
      // the page went first
    }
  });
  page.onMessage.addListener((m) => host.postMessage(m));
  page.onDisconnect.addListener(() => host.disconnect());
});

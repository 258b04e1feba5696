// run(host, messages, expected): opens one native-messaging port to the host, posts the messages
// in order and resolves with what came back: the replies (as the browser parsed them), whether
// and when the port was disconnected and the browser's error text. It resolves once `expected`
// replies arrived and, when waitForEnd is set, the port has ended (or after timeoutMs).
'use strict';

function run(host, messages, expected, waitForEnd, timeoutMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    const out = {replies: [], disconnected: false, error: null, msToDisconnect: null};
    let settled = false;
    const settle = () => {
      if (settled) return;
      settled = true;
      resolve(out);
    };
    const port = chrome.runtime.connectNative(host);
    port.onMessage.addListener((m) => {
      out.replies.push(m);
      if (!waitForEnd && out.replies.length >= expected) {
        port.disconnect();
        settle();
      }
    });
    port.onDisconnect.addListener(() => {
      out.disconnected = true;
      out.msToDisconnect = Date.now() - started;
      out.error = chrome.runtime.lastError ? chrome.runtime.lastError.message : null;
      settle();
    });
    for (const m of messages) port.postMessage(m);
    setTimeout(settle, timeoutMs || 10000);
  });
}

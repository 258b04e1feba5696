// The bank page of the browser tests and the main job. Over one port to the bank's
// native-messaging host (through the test extension, whose id the URL's "ext" names) it asks,
// one request after the other: checkDevice, getAllMediaID, getMediaID for each listed generation,
// getAllCertDN for that serial, GetSignAndPackageP7 of a transfer with the first certificate's
// name, then getLastErrorNum. "steps" in the URL may name fewer of them. Each reply is shown on
// the page; when the road ends, the title becomes "done " and a JSON summary for the driver:
// the responseData of every action by name, "signed" when the signing request was sent, and
// "closed" with the browser's text when the host ended the port.
'use strict';

const query = new URLSearchParams(location.search);
const EXTENSION = query.get('ext');
const ALL_STEPS = ['checkDevice', 'getAllMediaID', 'getMediaID', 'getAllCertDN',
                   'GetSignAndPackageP7', 'getLastErrorNum'];
const steps = new Set((query.get('steps') || ALL_STEPS.join(',')).split(','));
const REPLY_TIMEOUT_MS = 120000;  // a signing waits for the PIN pad and the key's button

const summary = {};
const shown = document.getElementById('replies');

function show(line) {
  shown.textContent += line + '\n';
}

// One item of the bank's confirmation text: its tag, its length in 16 decimal digits, its data.
function item(tag, data) {
  return tag + String(data.length).padStart(16, '0') + data;
}

// The transfer as the bank asks the key to confirm it: "02" (encoding code 1, language 001),
// "01" (the file data, signed but not shown) and "00" (the text on the key's display).
function transferText() {
  return item('02', '1001') +
         item('01', 'PAYER=6222000011112222;PAYEE=6222000033334444;AMOUNT=1234.00;CUR=CNY;' +
                    'ORDER=20261214-0053') +
         item('00', 'Transfer 1234.00 CNY to 6222 0000 3333 4444');
}

// The port and its replies: each request that expects one waits for the next reply.
let port = null;
const waiting = [];
let closed = null;

function finish() {
  if (closed !== null) summary.closed = closed;
  document.title = 'done ' + JSON.stringify(summary);
}

function connect() {
  port = chrome.runtime.connect(EXTENSION);
  port.onMessage.addListener((m) => {
    if (m && m.hostDisconnected) {
      closed = m.error || 'the host ended';
      return;
    }
    show('<- ' + JSON.stringify(m));
    const next = waiting.shift();
    if (next) next.resolve(m);
  });
  port.onDisconnect.addListener(() => {
    if (closed === null) closed = 'the port was closed';
    show('-- port closed: ' + closed);
    while (waiting.length) waiting.shift().resolve(null);
  });
}

function ask(request) {
  show('-> ' + JSON.stringify(request));
  return new Promise((resolve) => {
    if (closed !== null) {
      resolve(null);
      return;
    }
    const entry = {resolve: resolve};
    waiting.push(entry);
    setTimeout(() => {
      const at = waiting.indexOf(entry);
      if (at >= 0) {
        waiting.splice(at, 1);
        resolve(null);
      }
    }, REPLY_TIMEOUT_MS);
    port.postMessage(request);
  });
}

// Asks one action and files its responseData; false when no reply came.
async function step(action, request) {
  if (!steps.has(action)) return true;
  const reply = await ask(Object.assign({type: action}, request));
  if (reply === null) return false;
  summary[action] = reply.responseData;
  return true;
}

async function road() {
  if (!(window.chrome && chrome.runtime && chrome.runtime.connect) || !EXTENSION) {
    summary.error = 'the bank extension is not reachable from this page';
    return;
  }
  connect();
  if (!await step('checkDevice', {strType: '73'})) return;
  if (!await step('getAllMediaID', {})) return;
  // The serial's second character is the key's generation: its plug-in is "7" and that.
  const serials = (summary.getAllMediaID || '').split('|');
  const serial = serials[0];
  const strType = '7' + (serial.charAt(1) || '3');
  // getMediaID of every listed generation's plug-in, the first serial's last (its reply is
  // "getMediaID"; each one is also filed as "getMediaID" and the plug-in's type).
  const types = [...new Set(serials.map((s) => '7' + (s.charAt(1) || '3')))].reverse();
  for (const type of types) {
    if (!await step('getMediaID', {strType: type})) return;
    if ('getMediaID' in summary) summary['getMediaID' + type] = summary.getMediaID;
  }
  if (!await step('getAllCertDN', {strSN: serial, strType: strType})) return;
  if (steps.has('GetSignAndPackageP7')) {
    const dn = (summary.getAllCertDN || '').split('||')[0];
    // No reply comes back from the plug-ins of this system: they pack no PKCS#7; the page
    // reads the outcome with getLastErrorNum.
    const request = {type: 'GetSignAndPackageP7', strType: strType, hashType: 'SHA256',
                     plainText: transferText(), dn: dn, isAttach: false};
    show('-> ' + JSON.stringify(request));
    port.postMessage(request);
    summary.signed = dn;
  }
  await step('getLastErrorNum', {});
}

road().catch((e) => { summary.error = String(e); }).finally(finish);

// The bank page of the browser tests and the main job. Over one port to the bank's
// native-messaging host (through the test extension, whose id the URL's "ext" names) it asks,
// one request after the other: checkDevice, getAllMediaID, getMediaID for each listed generation,
// getAllCertDN for that serial, GetSignAndPackageP7 of a transfer with the first certificate's
// name, then getLastErrorNum. "steps" in the URL may name fewer of them. The page shows what the
// customer reads (the key's serial, the certificate holder, the transfer and the outcome in
// words) above the raw requests and replies; when the road ends, the title becomes "done " and a
// JSON summary for the driver: the responseData of every action by name, "signed" when the
// signing request was sent, and "closed" with the browser's text when the host ended the port.
'use strict';

const query = new URLSearchParams(location.search);
const EXTENSION = query.get('ext');
const ALL_STEPS = ['checkDevice', 'getAllMediaID', 'getMediaID', 'getAllCertDN',
                   'GetSignAndPackageP7', 'getLastErrorNum'];
const steps = new Set((query.get('steps') || ALL_STEPS.join(',')).split(','));
// A signing waits for the PIN pad and the key's button; the road stretches the wait for a slow
// build ("wait", in milliseconds).
const REPLY_TIMEOUT_MS = Number(query.get('wait')) || 120000;

const summary = {};
const shown = document.getElementById('replies');

function show(line) {
  shown.textContent += line + '\n';
}

// What the customer reads: one field of the page.
function tell(id, text) {
  document.getElementById(id).textContent = text;
}

// The outcome in words, with its class (ok, failed, waiting) and the code it came from.
function outcome(words, kind, code) {
  const element = document.getElementById('outcome');
  element.textContent = words;
  element.className = kind;
  tell('code', code === undefined ? '' : 'getLastErrorNum: ' + code);
}

// A signing's last result in words (the bank plug-in's codes, and the host's -1102).
const SIGNING_OUTCOMES = {
  '0': 'Signed: you confirmed the transfer on your key.',
  '2014': 'Not signed: the PIN entry or the confirmation on the key was cancelled or timed out.',
  '3001': 'Not signed: no security key is plugged in.',
  '3002': 'Not signed: more than one security key is plugged in; keep only the key you sign with.',
  '2006': 'Not signed: no certificate on your key is the one the bank asked for.',
  '2012': 'Not signed: your key could not sign the transfer.',
  '3004': 'Not signed: the key pair of your key signs only with the SM3 hash.',
  '-106': 'Not signed: your key does not take the hash the bank asked for.',
  '-302': 'Not signed: your key\'s device information could not be read.',
  '-10003': 'Not signed: there was no transfer to sign.',
  '-1102': 'Signed on the key, but the signature was too long to reach the page.',
};

function signingOutcome(code) {
  if (code in SIGNING_OUTCOMES) {
    outcome(SIGNING_OUTCOMES[code], code === '0' ? 'ok' : 'failed', code);
  } else {
    outcome('Not signed: your key refused (code ' + code + ', for instance a wrong or locked PIN).',
            'failed', code);
  }
}

// The holder's name of a certificate name: its CN component.
function holder(dn) {
  for (const part of dn.split(',')) {
    if (part.startsWith('CN=')) return part.substring(3);
  }
  return dn;
}

// One item of the bank's confirmation text: its tag, its length in 16 decimal digits, its data.
function item(tag, data) {
  return tag + String(data.length).padStart(16, '0') + data;
}

// The transfer of this page.
const TRANSFER = {payer: '6222000011112222', payee: '6222000033334444', amount: '1234.00',
                  currency: 'CNY', order: '20261214-0053'};

// The text the key shows: the amount and the payee's account in groups of four.
function displayText() {
  return 'Transfer ' + TRANSFER.amount + ' ' + TRANSFER.currency + ' to ' +
         TRANSFER.payee.replace(/(\d{4})(?=\d)/g, '$1 ');
}

// The transfer as the bank asks the key to confirm it: "02" (encoding code 1, language 001),
// "01" (the file data, signed but not shown) and "00" (the text on the key's display).
function transferText() {
  return item('02', '1001') +
         item('01', 'PAYER=' + TRANSFER.payer + ';PAYEE=' + TRANSFER.payee + ';AMOUNT=' +
                    TRANSFER.amount + ';CUR=' + TRANSFER.currency + ';ORDER=' + TRANSFER.order) +
         item('00', displayText());
}

function showTransfer() {
  tell('payer', TRANSFER.payer);
  tell('payee', TRANSFER.payee);
  tell('amount', TRANSFER.amount + ' ' + TRANSFER.currency);
  tell('order', TRANSFER.order);
  tell('display', displayText());
}

// The port and its replies: each request that expects one waits for the next reply.
let port = null;
const waiting = [];
let closed = null;

function finish() {
  if (closed !== null) summary.closed = closed;
  if (summary.error) {
    outcome('Your security key cannot be reached: ' + summary.error, 'failed');
  } else if (!steps.has('getLastErrorNum')) {
    outcome('Done: the page asked only for its steps.', 'ok');
  } else if (!('getLastErrorNum' in summary)) {
    outcome('The connection to your security key ended early: ' + (closed || 'no reply') + '.',
            'failed');
  }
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
  showTransfer();
  if (!(window.chrome && chrome.runtime && chrome.runtime.connect) || !EXTENSION) {
    summary.error = 'the bank extension is not reachable from this page';
    return;
  }
  connect();
  if (!await step('checkDevice', {strType: '73'})) return;
  if ('checkDevice' in summary) {
    tell('key', summary.checkDevice === '' ? 'plugged in' : summary.checkDevice);
  }
  if (!await step('getAllMediaID', {})) return;
  tell('serial', summary.getAllMediaID ? summary.getAllMediaID.split('|').join(', ') : 'none');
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
  if (summary.getAllCertDN) {
    const first = summary.getAllCertDN.split('||')[0];
    tell('holder', holder(first));
    tell('certificate', first);
  }
  if (steps.has('GetSignAndPackageP7')) {
    const dn = (summary.getAllCertDN || '').split('||')[0];
    // No reply comes back from the plug-ins of this system: they pack no PKCS#7; the page
    // reads the outcome with getLastErrorNum.
    const request = {type: 'GetSignAndPackageP7', strType: strType, hashType: 'SHA256',
                     plainText: transferText(), dn: dn, isAttach: false};
    show('-> ' + JSON.stringify(request));
    port.postMessage(request);
    summary.signed = dn;
    outcome('Waiting for you: type your PIN on the PIN pad, check the transfer on your key\'s ' +
            'display and press its OK button.', 'waiting');
  }
  if (!await step('getLastErrorNum', {}) || !('getLastErrorNum' in summary)) return;
  const code = summary.getLastErrorNum;
  if (steps.has('GetSignAndPackageP7')) {
    signingOutcome(code);
  } else if (code === '0') {
    outcome('Your key was found; this page signed nothing.', 'ok', code);
  } else {
    outcome('Your key was not found (code ' + code + ').', 'failed', code);
  }
}

road().catch((e) => { summary.error = String(e); }).finally(finish);

// The page over https (--web-tls) in Debian's Chromium, headless at phone size, against the built
// receiver: the certificate is taken by its key's hash, as the user takes it by its fingerprint;
// and a page left for another one lets go of the computer's one place for a phone at once.
//   QUILLCAST_BINARY=… node --test tests/page/tls.test.mjs
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { connect } from 'node:tls';
import { describe, test } from 'node:test';

import { Receiver, suiteCleanup } from './receiver.mjs';
import { Phone, waitUntil } from './support.mjs';
import { TlsPhone } from './tls-phone.mjs';

const ready = Boolean(process.env.QUILLCAST_BINARY);

// The certificate the page's port serves: its SHA-256 fingerprint as browsers show it, and the
// base64 SHA-256 of its public key, which Chromium's --ignore-certificate-errors-spki-list takes.
function servedCertificate(port, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false });
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no TLS handshake with the page's port within ${timeoutMs} ms`));
    }, timeoutMs);
    socket.once('secureConnect', () => {
      clearTimeout(timer);
      const certificate = socket.getPeerX509Certificate();
      const spki = certificate.publicKey.export({ type: 'spki', format: 'der' });
      resolve({ fingerprint: certificate.fingerprint256, spki: createHash('sha256').update(spki).digest('base64') });
      socket.end();
    });
    socket.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
}

describe('the phone page over https', { skip: !ready && 'needs QUILLCAST_BINARY' }, () => {
  const { track, home } = suiteCleanup('qc-page-tls-');

  // The receiver with --web-tls, and a phone that accepts exactly its certificate.
  async function start() {
    const receiver = track(await Receiver.start({ home: home(), args: ['--web-tls'] }));
    const address = await receiver.pageAddress();
    assert.match(address.url, /^https:\/\//);
    const served = await servedCertificate(Number(new URL(address.url).port));
    assert.equal(served.fingerprint, address.fingerprint, 'the fingerprint printed is the one served');
    const phone = track(await Phone.open({ args: [`--ignore-certificate-errors-spki-list=${served.spki}`] }));
    return { receiver, address, phone };
  }

  test('an http:// address leads to https; a secure context pairs through the QR address and sends a text', async () => {
    const { receiver, address, phone } = await start();
    receiver.command('auto off');
    await receiver.waitFor((e) => e.event === 'automaticInput' && e.on === false, 'manual mode');

    // The address typed without its https:// comes to the same page.
    await phone.page.goto(address.url.replace(/^https:/, 'http:'));
    assert.equal(phone.page.url(), address.url);
    await phone.waitForView('pair');

    // (Through another page: a new fragment alone would not load the page anew.)
    await phone.page.goto('about:blank');
    await phone.openLink(address.link);
    assert.deepEqual(await phone.page.evaluate(() => [location.protocol, window.isSecureContext, location.hash]), ['https:', true, '']);

    const text = 'Über https: 你好 👋🏽';
    await phone.dictate(text);
    const kept = await phone.waitForAnswer();
    assert.equal(kept.state, 'kept', kept.receipt);
    await receiver.waitFor((e) => e.event === 'received' && e.text === text, 'the text in the received list');
    // No refused script, style or connection (the policy holds for wss: as for ws:).
    assert.deepEqual(phone.errors, []);
  });

  test('a page left for another lets the TLS phone in at once, and comes back when shown again', async () => {
    const { receiver, address, phone } = await start();
    // Whether the browser kept the page in its back/forward cache, for the log.
    await phone.page.evaluateOnNewDocument(() => {
      window.addEventListener('pageshow', (event) => {
        window.qcShownFromCache = event.persisted;
      });
    });
    await phone.openLink(address.link);

    receiver.skip();
    await phone.page.goto('data:text/html,<p>elsewhere</p>');
    // Bounded well beyond a close frame's way on a loaded machine, far short of the browser's
    // cache (minutes).
    await receiver.waitFor((e) => e.event === 'status' && /直连断开/.test(e.text), "the page's connection ending on the receiver", 8000);

    const { port, code } = await receiver.tlsPairing();
    const tls = track(new TlsPhone());
    const answer = await tls.pair(port, code);
    assert.equal(answer.kind, 'authenticated', 'the TLS phone takes the free place');
    const receipt = await tls.send('transcript', 'from the TLS phone');
    assert.equal(receipt.kind, 'receipt');

    receiver.skip();
    tls.close();
    await receiver.waitFor((e) => e.event === 'status' && /直连断开/.test(e.text), "the TLS phone's connection ending", 10000);
    await phone.page.goBack();
    await phone.waitForView('dictate');
    await waitUntil(async () => /^Connected to /.test(await phone.text('#status')), 'connected again after going back', 20000);
    const fromCache = await phone.page.evaluate(() => window.qcShownFromCache);
    console.log(`# the page came back ${fromCache ? 'from the back/forward cache' : 'by loading anew'}`);
  });
});

// The QR code that the window shows opens the page: the windowed receiver on an X11 desktop
// (scripts/with-x11), its screen photographed and the code read as a phone's camera would
// (zbarimg), the address it holds opened in headless Chromium at phone size.
//   QUILLCAST_BINARY=… scripts/with-x11 node --test tests/page/window-qr.test.mjs
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { suiteCleanup } from './receiver.mjs';
import { JsonProcess, Phone, waitUntil } from './support.mjs';

const run = promisify(execFile);
const ready = process.env.QUILLCAST_BINARY && process.env.DISPLAY;

// The whole screen as a PNG file, through GDK (the desktop's own toolkit; no other grabber needed).
const grab = `import sys, gi
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk
Gdk.init([])
root = Gdk.get_default_root_window()
Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])
`;

// The QR codes on the screen now, as text.
async function scanScreen(file) {
  await run('/usr/bin/python3', ['-c', grab, file], { timeout: 20000 });
  try {
    const { stdout } = await run('zbarimg', ['-q', '--raw', file], { timeout: 20000 });
    return stdout.split('\n').filter(Boolean);
  } catch (error) {
    // 4: no code in the picture (yet)
    if (error.code === 4) return [];
    if (error.code === 'ENOENT') throw new Error('zbarimg is missing (Debian package zbar-tools)');
    throw error;
  }
}

describe('the QR code in the window', { skip: !ready && 'needs QUILLCAST_BINARY and an X display (scripts/with-x11)' }, () => {
  const { track, home } = suiteCleanup('qc-window-qr-');

  test('opens the page, which pairs; the window then shows a new code', async () => {
    const dir = home();
    mkdirSync(join(dir, 'config'));
    const receiver = track(
      new JsonProcess(process.env.QUILLCAST_BINARY, ['--keystore', `file:${join(dir, 'store')}`, '--no-advertise'], {
        env: {
          ...process.env,
          XDG_CONFIG_HOME: join(dir, 'config'),
          XDG_STATE_HOME: join(dir, 'state'),
          QT_QPA_PLATFORM: 'xcb',
          LANGUAGE: 'en',
        },
      }),
    );
    const shot = join(dir, 'screen.png');
    const scanned = await waitUntil(async () => {
      if (!receiver.running) throw new Error(`the receiver ended: ${receiver.log.slice(-10).join(' | ')}`);
      const codes = await scanScreen(shot);
      return codes.length > 0 && codes;
    }, 'a QR code on the screen', 60000);
    assert.equal(scanned.length, 1, `one code on the screen: ${scanned}`);
    const link = new URL(scanned[0]);
    assert.equal(link.protocol, 'http:');
    assert.equal(link.pathname, '/');
    assert.match(link.hash, /^#pair=[A-Za-z0-9_-]{22}$/, 'a secret of 128 bits in the fragment');

    const phone = track(await Phone.open({ languages: ['en-GB'], width: 360, height: 740 }));
    await phone.openLink(link.href, 20000);
    assert.equal(await phone.page.evaluate(() => location.hash), '', 'the secret leaves the address bar');

    // A pairing uses the code up: the window draws a new one for the same page.
    const next = await waitUntil(async () => {
      const [code] = await scanScreen(shot);
      return code && code !== link.href && code;
    }, 'a new QR code after the pairing', 30000);
    assert.equal(new URL(next).origin, link.origin);
    assert.deepEqual(phone.errors, []);
    // In a sanitizer build, a report of the receiver's fails the run.
    await receiver.stop();
    assert.deepEqual(receiver.log.filter((line) => /Sanitizer|runtime error:/.test(line)), [], 'sanitizer reports of the receiver');
  });
});

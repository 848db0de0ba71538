// Drives Debian's Chromium (through playwright-core) through the
// administrator's tools against the running agent of the stub test
// installation: a certificate upload that also switches HTTPS on (the agent's
// HTTPS port must then present the uploaded certificate, the web access page
// names its subject and end of validity), moving the HTTP
// port (the web access page follows to its new address), the VM shutdown
// and vCenter test buttons (their stub command files record the call) and
// the diagnostics page's buttons. Every page visited is saved with a
// screenshot, checked with tidy, and must log no console error (harness.js).
//
// Environment beyond harness.js: HALVEX_HTTPS_PORT, a free port for HTTPS.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { base, root, login, run, save, saveSource, sleep, submitAndExpect, visit, runBrowserTest } = require('./harness');

const httpsPort = process.env.HALVEX_HTTPS_PORT;

// A self-signed certificate and its key in one PEM file.
function makeCertificate(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.crt`);
  run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-subj', `/CN=${name}`,
    '-days', '2']);
  const pem = path.join(dir, `${name}.pem`);
  fs.writeFileSync(pem, fs.readFileSync(cert, 'utf8') + fs.readFileSync(key, 'utf8'));
  return { pem, fingerprint: fingerprint(fs.readFileSync(cert, 'utf8')) };
}

function fingerprint(certificate) {
  const r = spawnSync('openssl', ['x509', '-noout', '-fingerprint', '-sha256'], { input: certificate, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

// The fingerprint of the certificate the HTTPS port presents, '' when it does not answer.
function servedFingerprint() {
  const r = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${httpsPort}`, '-showcerts'],
    { input: '', encoding: 'utf8', timeout: 10000 });
  const m = /-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----/.exec(r.stdout || '');
  return m ? fingerprint(m[0]) : '';
}

function stubCalls() {
  const file = path.join(root, 'stub-calls.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
}

async function waitFor(what, test, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(200)) if (test()) return;
  assert.fail(`${what} within ${ms} ms`);
}

runBrowserTest('browser tools', async (browser) => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await login(context, 0);

  // The certificate upload, with HTTPS switched on in the same post. The
  // certificate file holds another certificate before, so the one presented
  // afterwards can only be the uploaded one.
  {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'halvex-browser-cert-'));
    try {
      const before = makeCertificate(dir, 'before-upload');
      const uploaded = makeCertificate(dir, 'uploaded');
      fs.copyFileSync(before.pem, path.join(root, 'httpd', 'cert_web.pem'));
      assert.equal(servedFingerprint(), '', 'HTTPS answers before it is switched on');
      await visit(page, '/en/sys_web.asp', 'sys_web-certificate');
      // The page names the certificate in use and when it ends.
      assert.equal(await page.textContent('#cert-subject'), 'CN=before-upload');
      assert.match(await page.textContent('#cert-expiry'), /^\d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d UTC$/);
      await page.check('input[name=HTTPS_WEB][value="1"]');
      await page.fill('input[name=WEB_HTTPS_PORT]', httpsPort);
      await page.setInputFiles('input[name=WEB_SSLCERT]', uploaded.pem);
      // The post's connection is closed by the restart; the page loads itself again.
      await Promise.all([page.waitForEvent('load', { timeout: 20000 }),
        page.click('form[action$="sys_web.asp"] button[type=submit]')]);
      assert.match(page.url(), /^http:\/\/127\.0\.0\.1:\d+\/en\/sys_web\.asp$/);
      await saveSource(page, '/en/sys_web.asp', 'sys_web-after-upload');
      await save(page, 'sys_web-after-upload');
      assert.equal(await page.isChecked('input[name=HTTPS_WEB][value="1"]'), true, 'HTTPS shown as on');
      assert.equal(await page.inputValue('input[name=WEB_HTTPS_PORT]'), httpsPort);
      assert.equal(await page.textContent('#cert-subject'), 'CN=uploaded');
      let served = '';
      await waitFor('the uploaded certificate on the HTTPS port', () => (served = servedFingerprint()) ===
        uploaded.fingerprint, 15000).catch((e) => {
        e.message += `: served ${served}, uploaded ${uploaded.fingerprint}, before ${before.fingerprint}`;
        throw e;
      });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  // Moving the HTTP port: the page follows to its new address (another
  // origin, in the same session), and moves back the same way.
  await visit(page, '/en/sys_web.asp', 'sys_web-http-port');
  for (const port of [Number(new URL(base).port) + 1, Number(new URL(base).port)]) {
    await page.fill('input[name=WEB_HTTP_PORT]', String(port));
    await Promise.all([page.waitForEvent('load', { timeout: 20000 }),
      page.click('form[action$="sys_web.asp"] button[type=submit]')]);
    assert.equal(page.url(), `http://127.0.0.1:${port}/en/sys_web.asp`);
    assert.equal(await page.inputValue('input[name=WEB_HTTP_PORT]'), String(port));
    await save(page, `sys_web-http-port-${port}`);
  }

  // The VM shutdown test starts the command file of the saved hypervisor.
  await visit(page, '/en/device/dev_config.asp', 'dev_config-vm-enable');
  const vmForm = 'form:has([name=SUB_TSH])';
  await page.check(`${vmForm} [name=CFG_VM_EN]`);
  await page.selectOption(`${vmForm} [name=CFG_VM_TYPE]`, '4');
  await submitAndExpect(page, `${vmForm} [name=SUB_VM]`, 'Update successful.', 'dev_config-vm-enable');
  await visit(page, '/en/device/dev_config.asp', 'dev_config-vm-test');
  await submitAndExpect(page, `${vmForm} [name=SUB_TSH]`, 'The test was started', 'dev_config-vm-test');
  await waitFor('the KVM command file run', () => stubCalls().some((l) => l.startsWith('command.KVM')), 15000);

  // A vCenter entry and its test button.
  await visit(page, '/en/device/dev_config.asp', 'vcenter-test-add');
  const vc = '#vcenter-editor';
  await page.fill(`${vc} [name=CFG_VCENTER_IP]`, '127.0.0.5');
  await page.fill(`${vc} [name=CFG_VCENTER_ACCOUNT]`, 'vcops');
  await page.fill(`${vc} [name=CFG_VCENTER_PASSWORD]`, 'vcpass5');
  await page.fill(`${vc} [name=CFG_VCENTER_VMLIST]`, 'db1;web2');
  await submitAndExpect(page, `${vc} button[data-op=CFG_VCENTER_ADD]`, 'Update successful.', 'vcenter-test-add');
  await visit(page, '/en/device/dev_config.asp', 'vcenter-test');
  await page.click('tbody a:text-is("127.0.0.5")');
  await submitAndExpect(page, `${vc} button[data-op=CFG_VCENTER_TST]`, 'The test was started',
    'vcenter-test');
  await waitFor('the vCenter command file run',
    () => stubCalls().some((l) => l.startsWith('command.VMVCenter0 vcops vcpass5 127.0.0.5 db1;web2')), 15000);

  // Neither test button shut the host down.
  assert.deepEqual(stubCalls().filter((l) => /^command\.(shutdown|poweroff|hibernate)\b/.test(l)), []);

  // The diagnostics page, in the administrator's menu, counts what the agent
  // received and sent; refresh sends the browser back to it, home to
  // home.asp, which moves on to the status page.
  await page.goto(base + '/en/device/index.asp');
  await Promise.all([page.waitForURL(/\/debug\.asp$/), page.locator('nav.menu a', { hasText: 'Diagnostics' }).click()]);
  const counts = await page.textContent('#diagnostics');
  assert.match(counts, /Traps received\s*\d+ accepted, \d+ refused/, counts);
  const answers = Number(/Web answers\s*(\d+)/.exec(counts)[1]);
  assert.ok(answers > 0, `web answers counted: ${counts}`);
  for (const button of ['DBG_REFRESH', 'DBG_HOME']) {
    await visit(page, '/debug.asp', `debug-${button}`);
    const target = button === 'DBG_HOME' ? /\/home\.asp$/ : /\/debug\.asp$/;
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/debug.asp')),
      page.click(`button[name=${button}]`),
    ]);
    assert.match(answer.headers().location || '', target, `${button}: ${answer.status()}`);
    await page.waitForURL(button === 'DBG_HOME' ? /\/en\/device\/index\.asp$/ : target);
    await page.waitForLoadState('load');
    await save(page, `debug-${button}-after`);
  }
  await context.close();
});

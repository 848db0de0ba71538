// Shared pieces of the browser tests: the environment the gtest case hands
// over, Chromium launched through playwright-core, pages opened with their
// console errors and Content-Security-Policy violations collected, every
// visited page checked for the policy header and for inline script, pages
// saved with a screenshot under the artifacts directory, the login script of
// an account, form posts that end on the message page, and the final check:
// every saved page passes tidy and no page logged a console error.
//
// Environment: HALVEX_URL, HALVEX_ROOT, HALVEX_ARTIFACTS, HALVEX_PASSWORD,
// HALVEX_TRAP_PORT, HALVEX_SNMP_PORT; CHROMIUM (default /usr/bin/chromium).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const base = process.env.HALVEX_URL;
const root = process.env.HALVEX_ROOT;
const artifacts = process.env.HALVEX_ARTIFACTS;
const password = process.env.HALVEX_PASSWORD;
const trapPort = process.env.HALVEX_TRAP_PORT;
const snmpPort = process.env.HALVEX_SNMP_PORT;

const accounts = ['admin', 'device', 'user'];

// The policy every page of the agent carries.
const contentSecurityPolicy =
  "script-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'self'";

const consoleErrors = [];
const savedPages = [];

function agentIni() {
  return fs.readFileSync(path.join(root, 'agent.ini'), 'utf8');
}

function run(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, `${argv.join(' ')}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function newPage(context, label) {
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(`${label} ${page.url()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => consoleErrors.push(`${label} ${page.url()}: ${e.message}`));
  // A violation of the policy counts as a console error, in every frame.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`Content-Security-Policy violation: ${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  return page;
}

// The page as the browser holds it has no inline script: no script element
// without a source file, no event-handler attribute, no javascript: URL.
async function checkNoInlineScript(page, target) {
  const found = await page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('script:not([src])')) out.push(`inline <script>${el.textContent.slice(0, 40)}`);
    for (const el of document.querySelectorAll('*')) {
      for (const a of el.attributes) {
        if (a.name.startsWith('on')) out.push(`${el.localName}[${a.name}]`);
        if (/^\s*javascript:/i.test(a.value)) out.push(`${el.localName}[${a.name}="${a.value}"]`);
      }
    }
    return out;
  });
  assert.deepEqual(found, [], `${target}: inline script`);
}

// Saves the page as the server sent it (for the HTML check) and a screenshot.
async function save(page, name, response) {
  if (response) {
    const file = path.join(artifacts, 'html', `${name}.html`);
    fs.writeFileSync(file, await response.text());
    savedPages.push(file);
  }
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

// Saves a page's source fetched in the page's session, for pages that move
// on by themselves or that a post led to.
async function saveSource(page, target, name) {
  const source = await page.request.get(base + target);
  const file = path.join(artifacts, 'html', `${name}.html`);
  fs.writeFileSync(file, await source.text());
  savedPages.push(file);
}

async function visit(page, target, name) {
  const response = await page.goto(base + target);
  assert.ok(response && response.ok(), `${target}: ${response && response.status()}`);
  assert.equal(response.headers()['content-security-policy'], contentSecurityPolicy, `${target}: policy header`);
  await checkNoInlineScript(page, target);
  await save(page, name, response);
  return response;
}

async function login(context, level) {
  const user = accounts[level];
  const page = await newPage(context, user);
  await visit(page, '/login.asp', `login-${user}`);
  await page.fill('input[name=Username]', user);
  await page.fill('#password', password);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('/tarvo/login')),
    page.click('button[type=submit]'),
  ]);
  const body = request.postData();
  assert.ok(!body.includes(password), 'the password itself is posted');
  assert.match(body, /^Username=[a-z]+&Response=[0-9a-f]{32}&Challenge=(?:[.0-9A-Za-z]|%2F){48}$/);
  // The status page follows the login at once; for the administrator it
  // names the accounts that still have their default password.
  await page.waitForURL(/\/en\/device\/index\.asp$/);
  if (level === 0) {
    await page.waitForSelector('#default-passwords');
    assert.match(await page.textContent('#default-passwords'), /admin, device, user/);
    await save(page, 'status-default-passwords');
    // And again on the next view, as long as the passwords stay.
    await page.reload();
    await page.waitForSelector('#default-passwords');
    assert.match(await page.textContent('#default-passwords'), /admin, device, user/);
  } else {
    assert.equal(await page.locator('#default-passwords').count(), 0, `${user} is told about passwords`);
  }
  await saveSource(page, '/home.asp', `home-${user}`);
  return page;
}

// Posts the page's form by pressing its button; the answer must say
// `expected`: the notice on the same page for a form that is answered
// there (data-answer="inline"), else the message page.
async function submitAndExpect(page, button, expected, name) {
  const inline = await page.locator(button).evaluate((b) => !!b.closest('form[data-answer=inline]'));
  if (inline) {
    // A success loads the page again with the notice; a refusal shows it at once.
    const where = new URL(page.url()).pathname;
    await page.evaluate(() => document.getElementById('answer') && document.getElementById('answer').remove());
    await page.click(button);
    const notice = page.locator('#answer');
    await notice.waitFor();
    assert.equal(new URL(page.url()).pathname, where, `${name}: the answer left the page`);
    const text = await notice.textContent();
    assert.ok(text.includes(expected), `${name}: the notice says "${text}"`);
    assert.equal(await page.locator('#answer').count(), 1);
    await save(page, `answer-${name}`);
    return;
  }
  await Promise.all([page.waitForURL(/\/message\.asp$/), page.click(button)]);
  const message = await page.textContent('#message');
  assert.ok(message.includes(expected), `${name}: message page says "${message}"`);
  await saveSource(page, '/message.asp', `message-${name}`);
  await save(page, `message-${name}`);
}

function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// The HTML check of every page as the server sent it, and no console error.
// Markup that the agent itself writes with fixed texts is accepted: the
// align attribute of its list rows, the <font> of its answer messages and
// the record tags of the status page's data (inert inside a <template>).
const statusDataTags = ['sum_source_ip', 'sum_source_comm', 'sum_source_sts', 'sum_source_evt', 'sum_source_trap',
  'sum_source_poll', 'sum_source_answer', 'sum_source_age', 'sum_source_output', 'sum_source_battery', 'sum_source_minutes', 'sum_slog_ip',
  'sum_slog_level', 'sum_slog_time', 'sum_slog_event'];
function checkSavedPages(label) {
  const fixedRowMarkup =
    /^line \d+ column \d+ - Warning: (<tr> attribute "align" not allowed for HTML5|<font> element removed from HTML5|<sum_(source|slog)_[a-z]+> is not approved by W3C)$/;
  for (const file of savedPages) {
    const r = spawnSync('tidy', ['-q', '-e', '-utf8', '--new-inline-tags', statusDataTags.join(','), file],
      { encoding: 'utf8' });
    const findings = r.stderr.split('\n').filter((line) => line && !fixedRowMarkup.test(line));
    assert.ok(r.status === 0 || (r.status === 1 && findings.length === 0), `tidy ${path.basename(file)}:\n${r.stderr}`);
  }
  assert.deepEqual(consoleErrors, [], 'console errors');
  console.log(`${label}: ${savedPages.length} pages checked, screenshots in ${artifacts}`);
}

// Runs `body(browser)` with Chromium launched, then the final check; any
// failure ends the process with status 1.
function runBrowserTest(label, body) {
  (async () => {
    fs.mkdirSync(path.join(artifacts, 'html'), { recursive: true });
    const browser = await launchBrowser();
    try {
      await body(browser);
    } finally {
      await browser.close();
    }
    checkSavedPages(label);
  })().catch((e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  });
}

module.exports = {
  base, root, artifacts, password, trapPort, snmpPort, accounts, consoleErrors, savedPages, contentSecurityPolicy,
  agentIni, run, sleep, newPage, save, saveSource, visit, checkNoInlineScript, login, submitAndExpect, launchBrowser,
  checkSavedPages, runBrowserTest,
};

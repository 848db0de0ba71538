// Drives Debian's Chromium (through playwright-core) against the running
// agent of the stub test installation: the real login script for each
// account, the status page, settings forms that must land in agent.ini, a
// real power-fail trap whose countdown and end the open status page shows by itself, hold and release from the control
// page, a script text set by snmpset shown as text, the language choice and
// logout (by the header's link; a visit of the logout page alone does not). Every page visited is saved with a screenshot under the artifacts
// directory, checked with tidy, and must log no console error (harness.js).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const markupEvent = process.env.HALVEX_MARKUP_EVENT;
const {
  base, root, artifacts, snmpPort, trapPort, accounts, consoleErrors, agentIni, run, sleep, newPage, save, saveSource, visit, login,
  submitAndExpect, runBrowserTest,
} = require('./harness');

// Form pages each level may post (the server refuses the others).
const postable = [
  null, // level 0: every form
  /\/(hist_log|hist_config|dev_config|dev_isource|dev_control|sys_info|language)\.asp$|\/tarvo\/login$/,
  /\/(hist_log|language)\.asp$|\/tarvo\/login$/,
];
const menuLinks = [14, 7, 3];
// The highest level number each page is served to; the others get "Access Denied".
const pageLevels = {
  '/en/sys_info.asp': 1, '/en/sys_user.asp': 0, '/en/sys_web.asp': 0, '/en/language.asp': 2,
  '/en/device/menu.asp': 2, '/en/device/dev_control.asp': 1, '/en/hist_log.asp': 2, '/en/hist_config.asp': 1,
  '/en/device/dev_config.asp': 1, '/en/device/dev_forward.asp': 0, '/en/device/dev_snmpv1.asp': 0,
  '/en/device/dev_snmpv3.asp': 0, '/en/device/dev_drill.asp': 0, '/en/sys_batch.asp': 0, '/debug.asp': 0,
};

// The list editors: the entry added, one field changed.
const listEditors = [
  { page: '/en/device/dev_forward.asp', form: '#forward-editor', op: 'FWD_TARGET', done: 'Update successful.',
    add: { FWD_TARGET_IP: '127.0.0.9', FWD_TARGET_PORT: '16299' }, key: '127.0.0.9', edit: ['FWD_TARGET_PORT', '16300'] },
  { page: '/en/device/dev_config.asp', form: '#source-editor', op: 'CFG_DEV', done: 'Update successful.',
    add: { CFG_DEV_IP: '127.0.0.8', CFG_DEV_COMM: 'upsnet2' }, key: '127.0.0.8', edit: ['CFG_DEV_COMM', 'upsnet3'] },
  { page: '/en/device/dev_snmpv1.asp', form: '#access-editor', op: 'CFG_DEV', done: 'Update successful.',
    add: { CFG_DEV_IP: '127.0.0.7', CFG_DEV_COMM: 'readers' }, key: '127.0.0.7', edit: ['CFG_DEV_COMM', 'readers2'] },
  { page: '/en/device/dev_snmpv3.asp', form: '#usm-editor', op: 'CFG_DEV', done: 'Update successful.',
    add: { CFG_USM_USER: 'opsuser', CFG_USM_AUTH: 'authpass9', CFG_USM_PRIV: 'privpass9' }, key: 'opsuser',
    edit: ['CFG_USM_USER', 'opsuser2'] },
  { page: '/en/device/dev_config.asp', form: '#vcenter-editor', op: 'CFG_VCENTER', done: 'Update successful.',
    add: { CFG_VCENTER_IP: '127.0.0.6', CFG_VCENTER_ACCOUNT: 'vcadmin', CFG_VCENTER_VMLIST: 'vm1;vm2' }, key: '127.0.0.6',
    edit: ['CFG_VCENTER_VMLIST', 'vm3'] },
];

// The settings forms: the form's marker field, the field changed, the agent.ini line.
const settingsForms = [
  { name: 'dev_config-shutdown', page: '/en/device/dev_config.asp', selector: 'SUB_SHUTDOWN', field: 'CFG_OSD_PF',
    value: '600', line: 'Power Fail Delay=600' },
  { name: 'dev_config-reaction', page: '/en/device/dev_config.asp', selector: 'SUB_REACTION', field: 'CFG_MSG_PERIOD',
    value: '75', line: 'Notify Message Period=75' },
  { name: 'dev_config-logical', page: '/en/device/dev_config.asp', selector: 'SUB_LOGICAL', field: 'CFG_SRC_LOGICAL',
    value: '1', line: 'Logical=1' },
  { name: 'dev_config-notify', page: '/en/device/dev_config.asp', selector: 'SUB_NOTIFY', field: 'CFG_EVT_CMD',
    value: '/opt/notify-browser', line: 'Event Command=/opt/notify-browser' },
  { name: 'dev_config-vm', page: '/en/device/dev_config.asp', selector: 'SUB_VM', field: 'CFG_EXIT_DELAY',
    value: '150', line: 'Exit Delay=150', button: '[name=SUB_VM]' },
  { name: 'dev_snmpv3', page: '/en/device/dev_snmpv3.asp', selector: 'SUB_CONTEXT', field: 'CFG_USM_CONTEXT',
    value: 'ctx9', line: 'Context Name=ctx9' },
  { name: 'dev_snmpv1', page: '/en/device/dev_snmpv1.asp', selector: 'SUB_PORT', field: 'CFG_SNMP_PORT',
    value: String(Number(snmpPort) + 100), line: `Listen Port=${Number(snmpPort) + 100}` },
];

// Every post form of the page must be one the account's level may post.
async function checkForms(page, level, where) {
  if (!postable[level]) return;
  const actions = await page.$$eval('form[method=post]', (forms) => forms.map((f) => f.action));
  for (const action of actions) assert.match(action, postable[level], `${accounts[level]} sees a form for ${action} on ${where}`);
}

// The event text with markup that the test put into the log is shown as
// text in the log table, and nothing of it loads or runs.
async function checkMarkupEvent(page, user) {
  const entries = page.locator('#log-entries');
  await entries.locator('td', { hasText: markupEvent }).first().waitFor();
  assert.equal(await entries.locator('img, td script').count(), 0, `${user}: markup of an event text became elements`);
  await sleep(300);
  assert.equal(await page.evaluate(() => window.__ran), undefined, `${user}: an event text ran as script`);
}

function markupEventsInLog() {
  const log = fs.readFileSync(path.join(root, '_FILE_LOG.TXT'), 'utf8');
  return log.split(markupEvent).length - 1;
}

// The status page's newest events, holding the event with markup: whatever
// other events came since it was recorded, the agent records it again (on
// SIGINT) until a reload of the page shows it among the newest.
async function markupAmongNewest(page) {
  const pid = parseInt(fs.readFileSync(path.join(root, 'agent.pid'), 'utf8'), 10);
  const deadline = Date.now() + 30000;
  for (;;) {
    const events = await page.textContent('#events');
    if (events.includes(markupEvent) || Date.now() > deadline) return events;
    const recorded = markupEventsInLog();
    process.kill(pid, 'SIGINT');
    while (markupEventsInLog() === recorded && Date.now() < deadline) await sleep(50);
    await page.reload();
  }
}

async function statusCountdown(page) {
  return page.$eval('#countdown', (el) => ({ seconds: el.dataset.seconds, hold: el.dataset.hold, text: el.textContent }));
}

// A v1 power event of the card (specific trap 3 power failure, 4 restored).
function powerTrap(event) {
  run(['snmptrap', '-m', '', '-Ln', '-v1', '-c', 'upsnet', `127.0.0.1:${trapPort}`, '1.3.6.1.4.1.3725.2.4',
    '127.0.0.1', '6', String(event), '']);
}

// Marks the open page and watches its navigations; the returned check
// fails once the page was loaded again (or left) since.
async function stays(page) {
  let navigations = 0;
  page.on('framenavigated', (frame) => {
    if (frame === page.mainFrame()) navigations += 1;
  });
  await page.evaluate(() => {
    window.__stayed = true;
  });
  return async (what) => {
    assert.equal(navigations, 0, `${what}: the page was loaded again`);
    assert.equal(await page.evaluate(() => window.__stayed), true, `${what}: the page was loaded again`);
  };
}

// Drops the console errors that the browser logged for requests the test
// made fail on purpose (the status asked with no session or no network).
function expectedRequestErrors(pattern) {
  for (let i = consoleErrors.length - 1; i >= 0; --i) if (pattern.test(consoleErrors[i])) consoleErrors.splice(i, 1);
}

runBrowserTest('browser pages', async (browser) => {
  // Each account: login, status page, menu of its level, its forms, logout.
  for (let level = 0; level < 3; ++level) {
    const user = accounts[level];
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await login(context, level);
    const response = await page.reload();
    await save(page, `status-${user}`, response);
    assert.equal((await statusCountdown(page)).seconds, '-1');
    assert.equal(await page.locator('nav.menu').first().locator('a').count(), menuLinks[level], `${user} menu`);
    assert.equal((await page.textContent('#sources')).includes('127.0.0.1'), true, 'the source is listed');
    if (level === 0) {
      // Among the newest events the one with markup stands as text.
      const events = await markupAmongNewest(page);
      assert.ok(events.includes(markupEvent), events);
      assert.equal(await page.locator('main img, #events script').count(), 0);
    }
    for (const [target, highest] of Object.entries(pageLevels)) {
      await visit(page, target, `${path.basename(target, '.asp')}-${user}`);
      await checkForms(page, level, target);
      const content = await page.content();
      assert.equal(content.includes('Access Denied'), level > highest, `${user} on ${target}`);
      // The source's community is the administrator's to see.
      if (level > 0) assert.ok(!content.includes('upsnet'), `${user} sees the community on ${target}`);
      if (target === '/en/hist_log.asp') await checkMarkupEvent(page, user);
    }
    // A visit of the logout page only offers the button; the header's link
    // logs out with one click.
    const logout = await newPage(context, user);
    await visit(logout, '/logout.asp', `logout-${user}`);
    await page.goto(base + '/en/device/index.asp');
    assert.equal(await page.locator('#login').count(), 0, `${user}: logged out by a visit of the logout page`);
    await Promise.all([page.waitForURL(/\/login\.asp$/), page.click('header a[href="/logout.asp"]')]);
    await page.goto(base + '/en/device/index.asp');
    assert.equal(await page.locator('#login').count(), 1, `${user}: status page after logout`);
    await logout.reload();
    assert.equal(await logout.locator('#login').count(), 1, `${user}: logout page after logout`);
    await context.close();
  }

  // Links that try to run script in a device manager's session: the agent's
  // own values are not replaced from the query, nothing runs, nothing changes.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await login(context, 1);
    const before = agentIni();
    const script = 'javascript:window.__ran=1';
    await page.goto(`${base}/home.asp?LIN_INDEX_ASP=${script}`);
    await page.waitForURL(/\/en\/device\/index\.asp$/);
    assert.equal(await page.evaluate(() => window.__ran), undefined, 'home.asp ran a script from its link');

    await visit(page, `/message.asp?ERR_PATH=${script}&ERR_TITLE=<img src=x onerror=__ran=2>`, 'message-link-payload');
    const next = await page.getAttribute('#continue', 'href');
    assert.match(next, /^(\/[^/].*|#back)$/, `the message page took its path from the link: ${next}`);
    assert.equal(await page.locator('main img').count(), 0);
    await Promise.all([page.waitForURL((url) => !url.pathname.endsWith('/message.asp')), page.click('#continue')]);
    assert.equal(await page.evaluate(() => window.__ran), undefined, 'the message page ran a script from its link');

    await visit(page, '/en/device/dev_config.asp?CFG_CMD_FILE=/tmp/evil&CFG_OSD_PF=3&SYS_UCTOKEN=x&LIN_LOGIN_LEVEL=0',
      'dev_config-link-payload');
    for (const [name, value] of [['CFG_CMD_FILE', '/tmp/evil'], ['CFG_OSD_PF', '3']]) {
      const field = page.locator(`[name=${name}]`);
      if (await field.count()) assert.notEqual(await field.inputValue(), value, `${name} came from the link`);
    }
    assert.equal(await page.getAttribute('body', 'data-level'), '1');
    assert.notEqual(await page.getAttribute('body', 'data-token'), 'x');
    assert.equal(agentIni(), before, 'a link changed agent.ini');
    await context.close();
  }

  // Settings pages: each change must be found in agent.ini.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await login(context, 0);
    await visit(page, '/en/sys_info.asp', 'sys_info-edit');
    await page.fill('input[name=INF_NAME]', 'ups-room-7');
    await submitAndExpect(page, 'form[action$="sys_info.asp"] button[type=submit]', 'Update successful.', 'sys_info');
    assert.ok(agentIni().includes('\nName=ups-room-7\n'), 'sys_info name in agent.ini');
    assert.equal(await page.inputValue('input[name=INF_NAME]'), 'ups-room-7');

    await visit(page, '/en/sys_web.asp', 'sys_web-edit');
    await page.fill('input[name=WEB_REFRESH]', '45');
    await submitAndExpect(page, 'form[action$="sys_web.asp"] button[type=submit]', 'Update successful.',
      'sys_web');
    assert.ok(agentIni().includes('\nWeb Refresh=45\n'), 'web refresh in agent.ini');

    await visit(page, '/en/sys_user.asp', 'sys_user-edit');
    await page.fill('input[name=USR_RETRY]', '7');
    await submitAndExpect(page, 'form[action$="sys_user.asp"] button[type=submit]', 'Update successful.', 'sys_user');
    assert.ok(agentIni().includes('\nLogin Retry=7\n'), 'login retry in agent.ini');

    // A location set over SNMP is shown as text and runs nothing.
    const script = '<script>window.__ran=1</script><img src=x onerror=__ran=2>';
    run(['snmpset', '-m', '', '-v1', '-c', 'private', `127.0.0.1:${snmpPort}`, '.1.3.6.1.2.1.1.6.0', 's', script]);
    await visit(page, '/en/sys_info.asp', 'sys_info-script-location');
    assert.equal(await page.inputValue('input[name=INF_LOCATION]'), script);
    assert.equal(await page.evaluate(() => window.__ran), undefined, 'the location ran as script');
    assert.equal(await page.locator('main img').count(), 0);
    // Each list editor: add an entry, pick it from its row and change it, delete it.
    for (const ed of listEditors) {
      const label = ed.form.slice(1);
      await visit(page, ed.page, `${label}-add`);
      for (const [name, value] of Object.entries(ed.add)) await page.fill(`${ed.form} [name=${name}]`, value);
      await submitAndExpect(page, `${ed.form} button[data-op=${ed.op}_ADD]`, ed.done, `${label}-add`);
      assert.ok(agentIni().includes(`=${ed.key}\n`), `${label}: added to agent.ini`);
      await visit(page, ed.page, `${label}-added`);
      await page.click(`tbody a:text-is("${ed.key}")`);
      assert.equal(await page.inputValue(`${ed.form} [name=${Object.keys(ed.add)[0]}]`), ed.key);
      await page.fill(`${ed.form} [name=${ed.edit[0]}]`, ed.edit[1]);
      await submitAndExpect(page, `${ed.form} button[data-op=${ed.op}_EDIT]`, ed.done, `${label}-edit`);
      assert.ok(agentIni().includes(`=${ed.edit[1]}\n`), `${label}: changed in agent.ini`);
      const key = ed.edit[0] === Object.keys(ed.add)[0] ? ed.edit[1] : ed.key;
      await visit(page, ed.page, `${label}-changed`);
      await page.click(`tbody a:text-is("${key}")`);
      await submitAndExpect(page, `${ed.form} button[data-op=${ed.op}_DEL]`, ed.done, `${label}-delete`);
      assert.ok(!agentIni().includes(`=${key}\n`), `${label}: deleted from agent.ini`);
    }

    // Each settings form: one change, found in agent.ini.
    for (const f of settingsForms) {
      await visit(page, f.page, `${f.name}-edit`);
      const form = `form:has([name=${f.selector}])`;
      const field = page.locator(`${form} [name=${f.field}]`);
      if ((await field.evaluate((el) => el.tagName)) === 'SELECT') await field.selectOption(f.value);
      else await field.fill(f.value);
      await submitAndExpect(page, `${form} button[type=submit]${f.button || ''}`, 'Update successful.', f.name);
      assert.ok(agentIni().includes(`\n${f.line}\n`), `${f.name}: ${f.line} not in agent.ini`);
    }

    // The settings file: downloaded, changed, uploaded and applied; a file
    // that is not a whole settings file is refused and changes nothing.
    await visit(page, '/en/sys_batch.asp', 'sys_batch-download');
    const [saved] = await Promise.all([page.waitForEvent('download'), page.click('button[name=DL_SYSTEM]')]);
    assert.equal(saved.suggestedFilename(), 'agent.ini');
    const ini = fs.readFileSync(await saved.path(), 'utf8');
    assert.equal(ini, agentIni(), 'the download is not agent.ini');
    assert.ok(ini.includes('\nName=ups-room-7\n') && ini.includes('[End]'), ini.slice(0, 200));
    const upload = path.join(artifacts, 'agent-upload.ini');
    fs.writeFileSync(upload, ini.replace('\nName=ups-room-7\n', '\nName=ups-room-8\n'));
    await visit(page, '/en/sys_batch.asp', 'sys_batch-upload');
    await page.setInputFiles('input[name=UL_F_SYSTEM]', upload);
    await submitAndExpect(page, 'button[name=UL_SYSTEM]', 'Upload successful.', 'sys_batch-upload');
    assert.ok(agentIni().includes('\nName=ups-room-8\n'), 'the uploaded setting is not in agent.ini');
    await visit(page, '/en/sys_info.asp', 'sys_info-uploaded');
    assert.equal(await page.inputValue('input[name=INF_NAME]'), 'ups-room-8');
    const before = agentIni();
    fs.writeFileSync(upload, ini.replace('[End]', '').replace('\nName=ups-room-7\n', '\nName=ups-room-9\n'));
    await visit(page, '/en/sys_batch.asp', 'sys_batch-upload-refused');
    await page.setInputFiles('input[name=UL_F_SYSTEM]', upload);
    await submitAndExpect(page, 'button[name=UL_SYSTEM]',
      'File format mismatched or error: it has no closing [End] line (the file is cut short).', 'sys_batch-refused');
    assert.equal(agentIni(), before, 'a refused upload changed agent.ini');

    // Clearing the event log.
    await visit(page, '/en/hist_config.asp', 'hist_config-clear');
    page.once('dialog', (d) => d.accept());
    await submitAndExpect(page, 'button[name=CLEAR_LOG]', 'Update successful.', 'hist_config');
    assert.ok(!fs.existsSync(path.join(root, '_FILE_LOG.TXT')) ||
      !fs.readFileSync(path.join(root, '_FILE_LOG.TXT'), 'utf8').includes('logged out'), 'event log cleared');

    await context.close();
  }

  // A real power-fail trap: the open status page shows the countdown and
  // the source's alarm by itself, without being loaded again; it counts down.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await login(context, 1);
    let stayed = await stays(page);
    powerTrap(3);
    await page.waitForFunction(() => Number(document.getElementById('countdown').dataset.seconds) > 0, null,
      { timeout: 15000 });
    await stayed('the countdown appeared');
    const state = await statusCountdown(page);
    assert.equal(state.hold, '0');
    // The countdown reads as minutes and seconds.
    const shown = async () => {
      const text = await page.textContent('#countdown');
      const m = /^(\d+):([0-5]\d)$/.exec(text);
      assert.ok(m, `the countdown reads "${text}"`);
      return Number(m[1]) * 60 + Number(m[2]);
    };
    const first = await shown();
    await sleep(2500);
    const later = await shown();
    assert.ok(later < first && later >= first - 4, `countdown in the page went from ${first} to ${later}`);
    const alarms = await page.textContent('#sources td.alarms');
    assert.ok(!alarms.includes('—'), `the source shows its alarm: ${alarms}`);
    await save(page, 'status-countdown');
    // The newest events follow as well (the page is read again in the background).
    await page.locator('#events td.event', { hasText: alarms.split(',')[0] }).first().waitFor({ timeout: 15000 });

    // Hidden, the page asks nothing; seen again, it asks at once.
    const asked = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/status')) asked.push(r.url());
    });
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const atHide = asked.length;
    await sleep(3000);
    assert.ok(asked.length <= atHide + 1, `a hidden page asked ${asked.length - atHide} times`);
    await Promise.all([page.waitForRequest((r) => r.url().endsWith('/api/status')), page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    })]);

    // Without an answer the page keeps what it has and asks again.
    await page.route('**/api/status', (route) => route.abort());
    await page.locator('#live-state').waitFor();
    assert.ok(!(await page.textContent('#sources td.alarms')).includes('—'), 'an alarm lost with the answers');
    await shown();
    await save(page, 'status-no-answer');
    await page.unroute('**/api/status');
    await page.locator('#live-state').waitFor({ state: 'hidden' });
    expectedRequestErrors(/\/api\/status|net::ERR_FAILED/);
    await stayed('the answers failed');

    // Hold it from the control page, see the hold, release it.
    for (const hold of ['1', '0']) {
      await visit(page, '/en/device/dev_control.asp', `dev_control-hold-${hold}`);
      // Answered on the control page itself, which shows the new state.
      await submitAndExpect(page, 'button[name=SHUT_CANCEL]',
        hold === '1' ? 'The countdown is on hold' : 'The hold is released', `dev_control-hold-${hold}`);
      assert.equal((await statusCountdown(page)).hold, hold, 'the control page after its answer');
      await page.goto(base + '/en/device/index.asp');
      const held = await statusCountdown(page);
      assert.equal(held.hold, hold, `hold after the control page: ${JSON.stringify(held)}`);
      if (hold === '1') {
        assert.ok((await page.textContent('#countdown-state')).includes('on hold'));
        const a = await page.textContent('#countdown');
        await sleep(2200);
        assert.equal(await page.textContent('#countdown'), a, 'a held countdown does not count');
        await save(page, 'status-countdown-held');
      }
    }
    const phone = await newPage(await browser.newContext({ viewport: { width: 390, height: 844 } }), 'phone');
    await context.storageState().then((s) => phone.context().addCookies(s.cookies));
    await visit(phone, '/en/device/index.asp', 'status-countdown-phone');
    await phone.context().close();

    // The restore: the open page shows the countdown's end and the alarm gone.
    stayed = await stays(page);
    powerTrap(4);
    await page.waitForFunction(() => document.getElementById('countdown').dataset.seconds === '-1', null,
      { timeout: 15000 });
    assert.equal(await page.textContent('#countdown'), '—');
    assert.equal(await page.textContent('#countdown-state'), 'No shutdown countdown runs.');
    assert.equal(await page.textContent('#shut-type'), 'Shut down');
    await page.locator('#sources td.alarms', { hasText: '—' }).waitFor();
    await stayed('the countdown ended');
    await save(page, 'status-countdown-ended');

    // Logged out in another tab, the open page goes to the login.
    const other = await newPage(context, 'device');
    await visit(other, '/en/sys_info.asp', 'sys_info-second-tab');
    await Promise.all([other.waitForURL(/\/login\.asp$/), other.click('header a[href="/logout.asp"]')]);
    await page.locator('#login').waitFor({ timeout: 15000 });
    expectedRequestErrors(/status of 401/);
    await context.close();
  }

  // The event log: pages, a date view, the CSV download; then the language.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await login(context, 2);
    await visit(page, '/en/hist_log.asp', 'hist_log');
    const entries = page.locator('#log-entries');
    await entries.locator('text=logged in').first().waitFor();
    await Promise.all([page.waitForURL(/\/en\/hist_log\.asp$/), page.click('input[name=LOG_BUT0]')]);
    assert.equal(await page.textContent('#log-view'), 'Page 1');
    const today = await page.inputValue('input[name=LOG_FROM]');
    assert.match(today, /^\d\d\/\d\d\/\d{4}$/);
    await page.fill('input[name=LOG_TO]', today);
    await Promise.all([page.waitForURL(/\/en\/hist_log\.asp$/), page.click('button[name=BUT_APPLY]')]);
    assert.equal(await page.textContent('#log-view'), `${today} ~ ${today}`);
    await entries.locator('text=logged in').first().waitFor();
    await save(page, 'hist_log-dates');
    await saveSource(page, '/tempage/iframe_log.htm', 'iframe_log-dates');

    // Hiding a level: its rows leave the table at once, and the choice stays
    // through the other forms of the page and a new visit.
    const informationRows = entries.locator('tr:has(td.normal):visible');
    assert.ok(await informationRows.count() > 0, 'no information entries in the date view');
    await Promise.all([page.waitForResponse((r) => r.request().method() === 'POST'),
      page.check('input[name=LOG_SELID1]')]);
    assert.equal(await informationRows.count(), 0, 'hidden information entries still shown');
    assert.match(await page.textContent('#log-shown'), /^\d+ of \d+ entries shown\.$/);
    await Promise.all([page.waitForURL(/\/en\/hist_log\.asp$/), page.click('input[name=LOG_BUT0]')]);
    assert.ok(await page.isChecked('input[name=LOG_SELID1]'), 'the hidden level was forgotten by a page button');
    await entries.locator('tr:has(td.warning)').first().waitFor();
    assert.equal(await informationRows.count(), 0, 'hidden information entries shown after a page button');
    await save(page, 'hist_log-levels', await page.reload());
    assert.ok(await page.isChecked('input[name=LOG_SELID1]'), 'the hidden level was forgotten on a new visit');
    await Promise.all([page.waitForResponse((r) => r.request().method() === 'POST'),
      page.uncheck('input[name=LOG_SELID1]')]);
    assert.ok(await informationRows.count() > 0, 'information entries stay hidden');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('button[name=DLLOG_BUT]')]);
    const csv = fs.readFileSync(await download.path(), 'utf8');
    assert.ok(csv.startsWith('\ufeffDownload Time: '), csv.slice(0, 40));
    assert.ok(csv.includes('\nIP Address,Date,Time,Level,Event\n'));
    assert.ok(csv.includes('logged in from 127.0.0.1.'));
    fs.writeFileSync(path.join(artifacts, 'event_log.csv'), csv);

    for (const lang of ['3', '0']) {
      await visit(page, '/en/language.asp', `language-${lang}`);
      await page.selectOption('select[name=LANG]', lang);
      await Promise.all([page.waitForURL(/\/en\/device\/index\.asp$/), page.click('button[type=submit]')]);
      assert.ok(agentIni().includes(`\nLanguage=${lang}\n`), `language ${lang} in agent.ini`);
      if (lang === '3') {
        // The next events are written in the chosen language.
        const other = await browser.newContext({ viewport: { width: 1280, height: 860 } });
        const polish = await login(other, 1);
        assert.ok((await polish.textContent('#events')).includes('zalogował się z adresu 127.0.0.1'),
          await polish.textContent('#events'));
        await save(polish, 'status-polish-events');
        await other.close();
      }
    }
    await context.close();
  }
});

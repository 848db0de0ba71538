// Drives Debian's Chromium (through playwright-core) through the pages as
// the people who use them meet them: the menu on a phone (one button below
// 600 px), the event log on a 390 px wide phone (cards, no sideways
// scrolling, the event text in sight), the list editors of empty and filled
// lists (no placeholder rows, an empty add form, a chosen row fills the
// form), saves answered by a notice on the same page. Every page visited is saved with a screenshot
// under the artifacts directory, checked with tidy, and must log no console
// error (harness.js).
'use strict';

const assert = require('node:assert/strict');
const { agentIni, login, save, sleep, visit, submitAndExpect, runBrowserTest } = require('./harness');

const phone = { width: 390, height: 844 };
const desktop = { width: 1280, height: 860 };

// Nothing of the page (or of the frame's document) lies beyond its width.
async function noSidewaysScrolling(target, label) {
  const widths = await target.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
  }));
  assert.ok(widths.scroll <= widths.client, `${label}: ${widths.scroll} px wide in ${widths.client} px`);
}

// The empty lists: the row says so, the form is empty for a new entry and
// only offers to add.
const emptyLists = [
  { page: '/en/device/dev_forward.asp', form: '#forward-editor', field: 'FWD_TARGET_IP' },
  { page: '/en/device/dev_config.asp', form: '#vcenter-editor', field: 'CFG_VCENTER_IP' },
];

runBrowserTest('browser interface', async (browser) => {
  // The phone menu: one button that opens and closes the entries.
  {
    const context = await browser.newContext({ viewport: phone });
    const page = await login(context, 0);
    const menu = page.locator('nav.menu');
    const toggle = menu.locator('button.menu-toggle');
    assert.ok(await toggle.isVisible(), 'no menu button on a phone');
    assert.equal(await menu.locator('a:visible').count(), 0, 'menu entries shown with the menu closed');
    await save(page, 'phone-menu-closed');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await menu.locator('a:visible').count(), 14, 'the opened menu');
    await save(page, 'phone-menu-open');
    await Promise.all([page.waitForURL(/\/en\/hist_log\.asp$/), menu.locator('a', { hasText: 'Event log' }).click()]);
    await noSidewaysScrolling(page, 'status page on a phone');

    // The event log on the phone: its rows are cards, the event text in sight.
    await visit(page, '/en/hist_log.asp', 'phone-hist_log');
    const entries = page.locator('#log-entries');
    const event = entries.locator('td.event', { hasText: 'logged in' }).first();
    await event.waitFor();
    await noSidewaysScrolling(page, 'event log page');
    // The entries flow with the page: no frame, nothing that scrolls inside it.
    assert.equal(await page.locator('iframe').count(), 0, 'the log in a frame');
    const inner = await page.evaluate(() => Array.from(document.querySelectorAll('main *')).filter((el) => {
      const style = getComputedStyle(el);
      return /(auto|scroll)/.test(style.overflowY) && el.scrollHeight > el.clientHeight + 1;
    }).map((el) => el.tagName + (el.id ? '#' + el.id : '') + (el.className ? '.' + el.className : '')));
    assert.deepEqual(inner, [], 'scrolling inside the log page');
    const boxOf = await entries.boundingBox();
    const eventBox = await event.boundingBox();
    assert.ok(eventBox.width > 0 && eventBox.x >= boxOf.x && eventBox.x + eventBox.width <= boxOf.x + boxOf.width,
      `the event text lies outside the log: ${JSON.stringify(eventBox)} in ${JSON.stringify(boxOf)}`);
    assert.equal(await entries.locator('thead').first().isVisible(), false, 'the table heading on a phone');
    assert.equal(await entries.locator('td[data-label=Source]', { hasText: 'Local' }).count() > 0, true,
      'the agent\'s own events show as Local');
    assert.equal(await event.evaluate((td) => getComputedStyle(td, '::before').content), '"Event"');
    await event.scrollIntoViewIfNeeded();
    await save(page, 'phone-hist_log-cards');

    // The list editors on the phone: each entry is a card whose every column
    // is in sight with its heading.
    await visit(page, '/en/device/dev_config.asp', 'phone-dev_config');
    await noSidewaysScrolling(page, 'shutdown & sources page on a phone');
    const sourceCells = page.locator('section:has(#source-editor) tbody tr').first().locator('td');
    const columns = await page.locator('section:has(#source-editor) thead th').allTextContents();
    assert.deepEqual(await sourceCells.evaluateAll((tds) => tds.map((td) => td.dataset.label)), columns,
      'every cell of a source carries its heading');
    for (const box of await sourceCells.evaluateAll((tds) => tds.filter((td) => td.textContent.trim()).map((td) => {
      const r = td.getBoundingClientRect();
      return { label: td.dataset.label, left: r.left, right: r.right, width: r.width };
    }))) {
      assert.ok(box.width > 0 && box.left >= 0 && box.right <= phone.width, `${box.label} cut: ${JSON.stringify(box)}`);
    }
    assert.equal(await page.locator('section:has(#source-editor) thead').isVisible(), false, 'the list heading on a phone');
    await save(page, 'phone-dev_config-cards');

    // The drill's report on the phone: a long line wraps under its own text.
    await visit(page, '/en/device/dev_drill.asp', 'phone-dev_drill');
    await noSidewaysScrolling(page, 'drill page on a phone');
    const wrapped = await page.locator('#drill-report .line').evaluateAll((lines) => lines
      .filter((l) => l.getClientRects().length && l.getBoundingClientRect().height > 1.5 * parseFloat(getComputedStyle(l).lineHeight || '16'))
      .map((l) => ({ text: l.textContent, indent: getComputedStyle(l).paddingLeft })));
    assert.ok(await page.locator('#drill-report .line').count() > 3, 'the drill report in lines');
    for (const w of wrapped) assert.notEqual(w.indent, '0px', `a wrapped line without its indent: ${w.text}`);
    await save(page, 'phone-dev_drill');

    // On a wide screen the entries stand in the bar and there is no button.
    await page.setViewportSize(desktop);
    assert.equal(await toggle.isVisible(), false, 'the menu button on a wide screen');
    assert.equal(await menu.locator('a:visible').count(), 14);
    await context.close();
  }

  // A card that stops answering is no longer shown as normal: its row says
  // so with the highest severity.
  {
    const context = await browser.newContext({ viewport: desktop });
    const page = await login(context, 1);
    const row = page.locator('#sources tr', { hasText: '127.0.0.2' });
    for (let i = 0; i < 40 && !(await row.textContent()).includes('Communication lost'); ++i) {
      await sleep(500);
      await page.reload();
    }
    assert.ok((await row.textContent()).includes('Communication lost'), await row.textContent());
    assert.equal(await row.locator('.badge.level-3').first().textContent(), 'Severity');
    assert.ok((await page.locator('#sources tr', { hasText: '127.0.0.1' }).textContent()).includes('Normal'));
    await save(page, 'status-lost-card');
    await context.close();
  }

  // The list editors and answers on the same page.
  {
    const context = await browser.newContext({ viewport: desktop });
    const page = await login(context, 0);
    for (const list of emptyLists) {
      await visit(page, list.page, `empty-${list.form.slice(1)}`);
      const rows = page.locator(`section:has(${list.form}) tbody`);
      assert.equal((await rows.textContent()).trim(), 'No entries', `${list.page}: the empty list`);
      assert.equal(await page.inputValue(`${list.form} [name=${list.field}]`), '', `${list.page}: the add form`);
      assert.equal(await page.locator(`${list.form} [data-op]:visible`).count(), 1, `${list.page}: only Add is offered`);
    }
    assert.ok(!(await page.content()).includes('0.0.0.0'), 'a placeholder address on the page');

    // Added, the entry is listed; a refusal is told on the page, and what
    // was typed stays; the chosen row fills the form.
    await visit(page, '/en/device/dev_forward.asp', 'forward-inline-add');
    await page.fill('#forward-editor [name=FWD_TARGET_IP]', '127.0.0.9');
    await submitAndExpect(page, '#forward-editor button[data-op=FWD_TARGET_ADD]', 'Update successful.', 'forward-inline-add');
    assert.ok(agentIni().includes('=127.0.0.9\n'));
    assert.equal(await page.locator('#answer.ok').count(), 1);
    // The page comes back at the list, its answer beside it.
    assert.equal(await page.locator('section:has(#forward-editor) #answer.ok').count(), 1, 'the answer beside the list');
    assert.ok(await page.locator('#answer').evaluate((p) => {
      const r = p.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }), 'the list and its answer are in sight after the save');
    assert.equal(await page.inputValue('#forward-editor [name=FWD_TARGET_IP]'), '', 'the add form after a save');
    await page.fill('#forward-editor [name=FWD_TARGET_IP]', '127.0.0.9');
    await page.fill('#forward-editor [name=FWD_TARGET_PORT]', '16299');
    await submitAndExpect(page, '#forward-editor button[data-op=FWD_TARGET_ADD]', 'IP Address already in use!',
      'forward-inline-refused');
    assert.equal(await page.locator('#answer.problem').count(), 1);
    assert.equal(await page.inputValue('#forward-editor [name=FWD_TARGET_PORT]'), '16299', 'the typed port was lost');
    await page.click('tbody a:text-is("127.0.0.9")');
    assert.equal(await page.inputValue('#forward-editor [name=FWD_TARGET_IP]'), '127.0.0.9');
    assert.equal(await page.inputValue('#forward-editor [name=FWD_TARGET_PORT]'), '162');
    assert.equal(await page.locator('tr.selected').count(), 1);
    assert.equal(await page.getAttribute('#forward-editor button[data-op=FWD_TARGET_DEL]', 'name'), 'FWD_TARGET_DEL1');
    await save(page, 'forward-row-chosen');
    await submitAndExpect(page, '#forward-editor button[data-op=FWD_TARGET_DEL]', 'Update successful.',
      'forward-inline-delete');
    assert.equal((await page.textContent('section:has(#forward-editor) tbody')).trim(), 'No entries');

    // Levels by name in the SNMP access list.
    await visit(page, '/en/device/dev_snmpv1.asp', 'snmpv1-levels');
    assert.ok((await page.textContent('section:has(#access-editor) tbody')).includes('Read and write'));

    // A settings form, answered on its page.
    await visit(page, '/en/sys_info.asp', 'sys_info-inline');
    await page.fill('input[name=INF_CONTACTOR]', 'night shift');
    await submitAndExpect(page, 'form[action$="sys_info.asp"] button[type=submit]', 'Update successful.',
      'sys_info-inline');
    assert.equal(await page.inputValue('input[name=INF_CONTACTOR]'), 'night shift');
    assert.ok(agentIni().includes('=night shift\n'));
    await context.close();
  }
});

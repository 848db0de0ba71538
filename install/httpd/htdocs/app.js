// Shared script of the web pages: the menu of the account's level, hiding of
// what the level may not post, the status page, the countdown and the list
// editors. Every text that comes from the agent is put into the page as text
// (textContent), never as markup.
'use strict';

(function () {
  const body = document.body;
  const level = parseInt(body.dataset.level, 10);

  // Menu entries with the highest level number that may use them (the
  // server serves a page to exactly these levels).
  const menu = [
    ['/en/device/index.asp', 'Status', 2],
    ['/en/device/dev_control.asp', 'Control', 1],
    ['/en/hist_log.asp', 'Event log', 2],
    ['/en/hist_config.asp', 'Log settings', 1],
    ['/en/device/dev_config.asp', 'Shutdown & sources', 1],
    ['/en/device/dev_forward.asp', 'Trap forwarding', 0],
    ['/en/device/dev_snmpv1.asp', 'SNMP v1', 0],
    ['/en/device/dev_snmpv3.asp', 'SNMP v3', 0],
    ['/en/sys_info.asp', 'System info', 1],
    ['/en/sys_user.asp', 'Accounts', 0],
    ['/en/sys_web.asp', 'Web', 0],
    ['/en/sys_batch.asp', 'Settings file', 0],
    ['/debug.asp', 'Diagnostics', 0],
    ['/en/language.asp', 'Language', 2],
  ];
  const levelNames = ['Administrator', 'Device manager', 'User'];

  for (const nav of document.querySelectorAll('nav.menu')) {
    nav.textContent = '';
    // On a narrow screen the menu folds into one button that opens it.
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'menu-toggle';
    toggle.textContent = 'Menu';
    toggle.setAttribute('aria-expanded', 'false');
    toggle.addEventListener('click', () => {
      const open = nav.classList.toggle('open');
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    });
    nav.appendChild(toggle);
    nav.classList.add('folds');
    for (const [href, label, max] of menu) {
      if (!(level >= 0 && level <= max)) continue;
      const a = document.createElement('a');
      a.href = href;
      a.textContent = label;
      if (location.pathname === href) a.setAttribute('aria-current', 'page');
      nav.appendChild(a);
    }
  }
  for (const who of document.querySelectorAll('[data-who]')) {
    who.textContent = levelNames[level] || '';
  }
  // Forms and sections above the account's level are taken out of the page.
  for (const el of document.querySelectorAll('[data-max-level]')) {
    if (!(level >= 0 && level <= parseInt(el.dataset.maxLevel, 10))) el.remove();
  }
  // What only the lower rights need (read-only views of forms) likewise.
  for (const el of document.querySelectorAll('[data-min-level]')) {
    if (!(level >= parseInt(el.dataset.minLevel, 10))) el.remove();
  }

  // The session's form token goes into each of the page's forms.
  if (body.dataset.token !== undefined) {
    for (const input of document.querySelectorAll('input[name=SYS_UCTOKEN]')) input.value = body.dataset.token;
  }

  // The logout link posts the logout with the token (a plain visit of the
  // logout page only offers the button).
  document.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[href="/logout.asp"]');
    if (!a || !body.dataset.token) return;
    e.preventDefault();
    const form = document.createElement('form');
    form.method = 'post';
    form.action = '/logout.asp';
    form.hidden = true;
    const token = document.createElement('input');
    token.type = 'hidden';
    token.name = 'SYS_UCTOKEN';
    token.value = body.dataset.token;
    form.appendChild(token);
    body.appendChild(form);
    form.submit();
  });

  // Links of the list rows only call their script.
  document.addEventListener('click', (e) => {
    const a = e.target.closest && e.target.closest('a[href="#"]');
    if (a) e.preventDefault();
  });

  // Records of the "<TAG>value</TAG>" blocks of a template element (whose
  // content is inert: nothing in it loads or runs); a record starts at
  // `first`. The values are read as text.
  function records(template, first) {
    const out = [];
    for (const el of template.content.children) {
      const tag = el.localName.toUpperCase();
      if (tag === first) out.push({});
      if (out.length) out[out.length - 1][tag] = el.textContent;
    }
    return out;
  }
  // A new row at the end of a status table's body.
  function newRow(tbody) {
    return tbody.appendChild(document.createElement('tr'));
  }
  // A cell of a status table's row; its column's heading goes with it as the label
  // that narrow screens show beside the value.
  function cell(row, text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    const table = row.closest('table');
    const heading = table && table.tHead && table.tHead.rows[0].cells[td.cellIndex];
    if (heading) td.dataset.label = heading.textContent;
    return td;
  }
  const severity = ['None', 'Information', 'Warning', 'Severity'];
  function badge(levelNumber, text) {
    const span = document.createElement('span');
    span.className = 'badge level-' + levelNumber;
    span.textContent = text;
    return span;
  }

  // Status page: sources, newest events, countdown. An open status page
  // asks /api/status every second while it is visible and shows what it
  // says; the rest of the page (the newest events, the communities, the
  // notices) is read again in the background when the status changes and
  // every "refresh" seconds, without a reload.
  const sourcesBody = document.getElementById('sources');
  // The community column is the administrator's only (removed above for the others).
  const withCommunity = !!sourcesBody &&
    Array.from(sourcesBody.closest('table').tHead.rows[0].cells).some((th) => th.textContent === 'Community');
  // "-1" is unknown.
  const known = (v) => (v === undefined || v === '-1' ? '—' : v);
  const age = (seconds) => (seconds < 120 ? seconds + ' s' : seconds < 7200 ? Math.floor(seconds / 60) + ' min'
    : Math.floor(seconds / 3600) + ' h');
  // What is shown now, to redraw a table only when its rows change.
  const drawn = { sources: '', events: '' };
  // The sources' rows from their records (as the page's <SUM_SOURCE_...> blocks name them).
  function showSources(rows) {
    const key = JSON.stringify([rows, withCommunity]);
    if (key === drawn.sources) return;
    drawn.sources = key;
    sourcesBody.textContent = '';
    for (const r of rows) {
      const tr = newRow(sourcesBody);
      cell(tr, r.SUM_SOURCE_IP);
      if (withCommunity) cell(tr, r.SUM_SOURCE_COMM);
      const sts = parseInt(r.SUM_SOURCE_STS, 10) || 0;
      cell(tr, '').appendChild(badge(sts, sts ? severity[sts] || String(sts) : 'Normal'));
      cell(tr, r.SUM_SOURCE_EVT === '-1' ? '—' : r.SUM_SOURCE_EVT, 'alarms');
      cell(tr, known(r.SUM_SOURCE_TRAP));
      const lost = r.SUM_SOURCE_POLL === 'lost';
      const state = cell(tr, '');
      if (lost) state.appendChild(badge(3, 'Communication lost'));
      else state.textContent = { answering: 'Answering', waiting: 'Waiting', off: 'Off' }[r.SUM_SOURCE_POLL] || '—';
      // What the card's last answer said; once the card is lost, how old that is.
      const values = [];
      if (known(r.SUM_SOURCE_OUTPUT) !== '—') values.push('output ' + r.SUM_SOURCE_OUTPUT);
      if (known(r.SUM_SOURCE_BATTERY) !== '—') values.push('battery ' + r.SUM_SOURCE_BATTERY);
      if (known(r.SUM_SOURCE_MINUTES) !== '—') values.push(r.SUM_SOURCE_MINUTES + ' min remaining');
      const seconds = parseInt(r.SUM_SOURCE_AGE, 10);
      let text = values.length ? values.join(', ') : '—';
      if (values.length && lost && seconds >= 0) text += ' (last answer ' + age(seconds) + ' ago, no longer current)';
      else if (values.length && seconds >= 0) text += ' (' + known(r.SUM_SOURCE_ANSWER) + ')';
      cell(tr, text, lost ? 'stale' : '');
    }
    if (!rows.length) {
      const tr = newRow(sourcesBody);
      const none = cell(tr, 'No UPS source is configured.');
      none.colSpan = sourcesBody.closest('table').tHead.rows[0].cells.length;
      delete none.dataset.label;
    }
  }
  function showEvents(rows) {
    const tbody = document.getElementById('events');
    const key = JSON.stringify(rows);
    if (key === drawn.events) return;
    drawn.events = key;
    tbody.textContent = '';
    for (const r of rows) {
      const tr = newRow(tbody);
      cell(tr, r.SUM_SLOG_TIME);
      const lv = parseInt(r.SUM_SLOG_LEVEL, 10) || 0;
      cell(tr, '').appendChild(badge(lv, lv >= 1 && lv <= 3 ? severity[lv] : 'System'));
      cell(tr, r.SUM_SLOG_IP);
      cell(tr, r.SUM_SLOG_EVENT, 'event');
    }
  }
  // Seconds as "m:ss" (minutes and seconds).
  function minutesAndSeconds(seconds) {
    return Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0');
  }
  // The countdown's line, its state and the hold button: remaining seconds,
  // -1 when none runs.
  const countdown = document.getElementById('countdown');
  function showCountdown(remaining, held) {
    const runs = remaining >= 0;
    const state = document.getElementById('countdown-state');
    countdown.dataset.seconds = String(runs ? remaining : -1);
    countdown.dataset.hold = held ? '1' : '0';
    countdown.textContent = runs ? minutesAndSeconds(remaining) : '—';
    countdown.classList.toggle('running', runs && !held);
    countdown.classList.toggle('held', runs && held);
    const card = document.getElementById('countdown-card');
    card.classList.toggle('alarm', runs && !held);
    card.classList.toggle('notice', runs && held);
    state.textContent = !runs ? 'No shutdown countdown runs.'
      : held ? 'The countdown is on hold.' : 'The host shuts down when the countdown ends.';
    // The hold button acts on a running countdown only.
    const hold = document.getElementById('hold');
    if (hold) {
      const idle = !runs && !held;
      hold.disabled = idle;
      hold.textContent = held ? 'Release the hold' : 'Hold the countdown';
      document.getElementById('hold-state').textContent = idle
        ? 'No countdown runs: there is nothing to hold. A countdown that starts later runs unless it is held then.'
        : held ? 'The countdown is on hold: releasing lets it go on.' : 'Holding stops the countdown where it is.';
    }
  }
  // For the administrator, the accounts that still have their first password
  // (bit i for account i).
  function showDefaultPasswords(bits) {
    const old = document.getElementById('default-passwords');
    const names = ['admin', 'device', 'user'].filter((_, i) => bits & (1 << i)).join(', ');
    const text = names && level === 0 ? names : '';
    if (old && old.dataset.names === text) return;
    if (old) old.remove();
    if (!text) return;
    const section = document.createElement('section');
    section.className = 'notice';
    section.id = 'default-passwords';
    section.dataset.names = text;
    const h2 = document.createElement('h2');
    h2.textContent = 'Default passwords';
    const p = document.createElement('p');
    p.append('These accounts still have the password they were installed with: ', text, '. Change them on the ');
    const a = document.createElement('a');
    a.href = '/en/sys_user.asp';
    a.textContent = 'accounts page';
    p.append(a, '.');
    section.append(h2, p);
    document.querySelector('main h1').after(section);
  }
  // What the end of a countdown does (0 shut down, 1 power off, 2 hibernate).
  function showShutType(type) {
    const el = document.getElementById('shut-type');
    if (!el || !(type >= 0 && type <= 2)) return;
    el.dataset.shutType = String(type);
    el.textContent = ['Shut down', 'Power off', 'Hibernate'][type];
  }

  // What the page shows of the countdown and the sources' alarms: when an
  // answer of /api/status tells otherwise, the page's other parts (the
  // newest events) are read again.
  function shownSummary(rows, seconds, held) {
    return JSON.stringify([seconds >= 0, held,
      rows.map((r) => [r.SUM_SOURCE_IP, r.SUM_SOURCE_STS, r.SUM_SOURCE_EVT, r.SUM_SOURCE_TRAP, r.SUM_SOURCE_POLL])]);
  }
  let lastShown = '';

  // The page's own data, or that of the same page read again.
  let communities = [];
  function showPage(doc) {
    const sourceData = doc.getElementById('source-data');
    if (sourceData && sourcesBody) {
      const rows = records(sourceData, 'SUM_SOURCE_IP');
      communities = rows.map((r) => [r.SUM_SOURCE_IP, r.SUM_SOURCE_COMM]);
      showSources(rows);
      // Only the page as loaded: after that, answers are compared with answers.
      if (doc === document && countdown) {
        lastShown = shownSummary(rows, parseInt(countdown.dataset.seconds, 10), countdown.dataset.hold === '1');
      }
    }
    const logData = doc.getElementById('log-data');
    if (logData && document.getElementById('events')) showEvents(records(logData, 'SUM_SLOG_IP'));
    // The notice of sockets that are not open, as text.
    const notices = document.getElementById('not-listening');
    if (notices && doc !== document) {
      const given = doc.getElementById('socket-notice');
      notices.textContent = '';
      if (given) {
        const section = document.createElement('section');
        section.className = 'alarm';
        section.id = 'socket-notice';
        section.setAttribute('role', 'alert');
        for (const part of given.querySelectorAll('h2, p')) {
          section.appendChild(document.createElement(part.localName)).textContent = part.textContent;
        }
        notices.appendChild(section);
      }
    }
    const count = document.getElementById('source-count');
    const givenCount = doc.getElementById('source-count');
    if (count && givenCount) count.textContent = givenCount.textContent;
    const givenType = doc.getElementById('shut-type');
    if (givenType) showShutType(parseInt(givenType.dataset.shutType, 10));
    if (countdown) showDefaultPasswords(parseInt(doc.body.dataset.defaultPasswords, 10) || 0);
  }
  showPage(document);

  // A wall-clock second as the agent shows it (its local time, which is
  // `offset` seconds east of UTC): "MM/DD/YYYY hh:mm:ss", with the day's
  // name first if asked; "-1" for none.
  function agentTime(seconds, offset, withDay) {
    if (!(seconds > 0)) return '-1';
    const d = new Date((seconds + offset) * 1000);
    const two = (n) => String(n).padStart(2, '0');
    const text = `${two(d.getUTCMonth() + 1)}/${two(d.getUTCDate())}/${d.getUTCFullYear()} ` +
      `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
    return withDay ? ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][d.getUTCDay()] + ' ' + text : text;
  }
  // A source of /api/status as the record the page's data has for it.
  const outputNames = ['other', 'none', 'normal', 'bypass', 'battery', 'booster', 'reducer'];
  const batteryNames = ['unknown', 'normal', 'low', 'depleted'];
  function sourceRecord(src, i, now, offset) {
    const poll = src.poll;
    const values = (poll && poll.values) || {};
    const named = (names, v) => (v >= 1 && v <= names.length ? names[v - 1] : '-1');
    const answer = poll && poll.last_answer > 0 ? poll.last_answer : 0;
    const minutes = values.battery_remaining_seconds;
    return {
      SUM_SOURCE_IP: src.address,
      SUM_SOURCE_COMM: communities[i] && communities[i][0] === src.address ? communities[i][1] : '',
      SUM_SOURCE_STS: String(src.severity),
      SUM_SOURCE_EVT: src.alarms.length ? src.alarms.join(',') : '-1',
      SUM_SOURCE_TRAP: agentTime(src.last_trap, offset),
      SUM_SOURCE_POLL: !poll ? 'off' : poll.lost ? 'lost' : answer ? 'answering' : 'waiting',
      SUM_SOURCE_ANSWER: agentTime(answer, offset),
      SUM_SOURCE_AGE: String(answer ? Math.max(now - answer, 0) : -1),
      SUM_SOURCE_OUTPUT: named(outputNames, values.output_source),
      SUM_SOURCE_BATTERY: named(batteryNames, values.battery_status),
      SUM_SOURCE_MINUTES: String(minutes >= 0 ? Math.floor(minutes / 60) : -1),
    };
  }
  // What else in an answer, when it changes, comes with new events or
  // notices: traps, logins, command runs, the sockets.
  function signature(s) {
    return JSON.stringify([s.agent.host, s.countdown.reaction, s.conditions, s.sockets, s.counters.traps_received,
      s.counters.logins, s.counters.commands]);
  }

  const live = body.dataset.live;
  if (countdown && live) {
    const refresh = parseInt(body.dataset.refresh, 10);
    let remaining = parseInt(countdown.dataset.seconds, 10);
    let held = countdown.dataset.hold === '1';
    showCountdown(remaining, held);
    let timer = 0;
    let asking = false;
    let reading = false;
    let lastSignature = '';
    let lastRead = Date.now();
    const liveState = document.createElement('p');
    liveState.id = 'live-state';
    liveState.className = 'muted';
    liveState.hidden = true;
    countdown.parentNode.insertBefore(liveState, document.getElementById('countdown-state').nextSibling);

    // The session is over (or the agent no longer knows it): the page is
    // loaded again, which shows the login.
    const loggedOut = () => location.reload();
    // Reads the whole page again in the background.
    const readPage = async () => {
      if (reading) return;
      reading = true;
      lastRead = Date.now();
      try {
        const answer = await fetch(location.pathname, { credentials: 'same-origin', cache: 'no-store' });
        if (answer.ok) {
          const doc = new DOMParser().parseFromString(await answer.text(), 'text/html');
          if (doc.getElementById('login')) loggedOut();
          else if (doc.getElementById('source-data')) showPage(doc);
        }
      } catch (lost) {
        // Read again at the next change or period.
      } finally {
        reading = false;
      }
    };
    const show = (s) => {
      const offset = Number(s.agent.utc_offset) || 0;
      remaining = s.countdown.running ? s.countdown.seconds : -1;
      held = !!s.countdown.held;
      showCountdown(remaining, held);
      if (sourcesBody) {
        const addresses = (list) => list.map((x) => x[0]).join(' ');
        if (addresses(communities) !== addresses(s.sources.map((src) => [src.address]))) readPage();
        const rows = s.sources.map((src, i) => sourceRecord(src, i, s.agent.time, offset));
        showSources(rows);
        const summary = shownSummary(rows, remaining, held);
        if (summary !== lastShown) readPage();
        lastShown = summary;
      }
      const time = document.getElementById('agent-time');
      if (time) time.textContent = agentTime(s.agent.time, offset, true);
      const count = document.getElementById('source-count');
      if (count) count.textContent = String(s.sources.length);
      showShutType(['shutdown', 'poweroff', 'hibernate'].indexOf(s.countdown.reaction));
      const sig = signature(s);
      if ((lastSignature && sig !== lastSignature) || (refresh > 0 && Date.now() - lastRead >= refresh * 1000)) readPage();
      lastSignature = sig;
    };
    const ask = async () => {
      timer = 0;
      if (asking || document.visibilityState !== 'visible') return;
      asking = true;
      const started = Date.now();
      try {
        const answer = await fetch(live, { credentials: 'same-origin', cache: 'no-store', signal: AbortSignal.timeout(5000) });
        // Without a session the status is refused (or, with the metrics
        // open to this address, given without one: the page's re-read tells).
        if (answer.status === 401 || answer.status === 403 || answer.status === 404) {
          loggedOut();
          return;
        }
        if (!answer.ok) throw new Error(String(answer.status));
        show(await answer.json());
        liveState.hidden = true;
      } catch (lost) {
        // The last values stay; a running countdown goes on as the agent's does.
        if (remaining > 0 && !held) showCountdown(--remaining, held);
        liveState.textContent = 'The agent does not answer: the page shows its last answer and asks again every second.';
        liveState.hidden = false;
      } finally {
        asking = false;
      }
      schedule(Math.max(0, 1000 - (Date.now() - started)));
    };
    const schedule = (ms) => {
      if (!timer && !asking && document.visibilityState === 'visible') timer = setTimeout(ask, ms);
    };
    // Asked only while the page is seen; at once when it is seen again.
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') {
        schedule(0);
      } else if (timer) {
        clearTimeout(timer);
        timer = 0;
      }
    });
    schedule(1000);
  } else if (countdown) {
    // Elsewhere (the control page) the countdown goes on in the page.
    let remaining = parseInt(countdown.dataset.seconds, 10);
    const held = countdown.dataset.hold === '1';
    showCountdown(remaining, held);
    if (remaining > 0 && !held) {
      setInterval(() => {
        if (remaining > 0) showCountdown(--remaining, held);
      }, 1000);
    }
  }

  // The drill's report: one block per line, so that a line too long for a
  // phone wraps under its own text, not under the time column.
  const report = document.getElementById('drill-report');
  if (report) {
    const lines = report.textContent.split('\n');
    report.textContent = '';
    for (const text of lines) {
      const line = document.createElement('span');
      line.className = 'line';
      line.textContent = text || ' ';
      report.append(line);
    }
  }

  // Shutdown type names.
  for (const el of document.querySelectorAll('[data-shut-type]')) {
    el.textContent = ['Shut down', 'Power off', 'Hibernate'][parseInt(el.dataset.shutType, 10)] || el.dataset.shutType;
  }

  // The rows the agent writes into list tables: each cell carries its
  // column's heading, which narrow screens show beside the value.
  for (const table of document.querySelectorAll('table.stack')) {
    const headings = table.tHead ? table.tHead.rows[0].cells : [];
    for (const row of table.tBodies.length ? table.tBodies[0].rows : []) {
      for (const td of row.cells) {
        const heading = headings[td.cellIndex];
        if (heading && !td.dataset.label) td.dataset.label = heading.textContent;
      }
    }
  }

  // Selects and check boxes whose current value comes from the agent.
  for (const sel of document.querySelectorAll('select[data-value]')) sel.value = sel.dataset.value;
  for (const box of document.querySelectorAll('input[type=checkbox][data-on]')) box.checked = box.dataset.on === '1';
  for (const input of document.querySelectorAll('input[data-checked]')) input.checked = input.dataset.checked !== '';

  // List editors: a row's link carries its entry number (data-entry) and
  // values (data-v0, data-v1, ...) for the editor form of the same data-func;
  // choosing it fills the form, marks the row and numbers and shows the
  // form's buttons for one entry (change, delete, test). Until a row is
  // chosen the form is empty for a new entry and those buttons are hidden.
  const entryOps = /_(EDIT|DEL|TST)$/;
  function selectInto(form, n, values) {
    const fields = form.dataset.fields.split(',');
    fields.forEach((name, i) => {
      if (name === '-' || !form.elements[name]) return;
      form.elements[name].value = values[i] === undefined ? '' : String(values[i]);
    });
    for (const button of form.querySelectorAll('[data-op]')) {
      button.name = button.dataset.op + n;
      if (entryOps.test(button.dataset.op)) button.hidden = false;
    }
    for (const number of form.querySelectorAll('.entry-number')) number.textContent = String(n);
  }
  function selectRow(link) {
    const form = document.querySelector(`form[data-func="${link.dataset.func}"]`);
    if (!form) return;
    const values = [];
    for (let i = 0; link.hasAttribute(`data-v${i}`); ++i) values.push(link.getAttribute(`data-v${i}`));
    selectInto(form, parseInt(link.dataset.entry, 10), values);
    for (const other of document.querySelectorAll(`a[data-func="${link.dataset.func}"][data-entry]`)) {
      const row = other.closest('tr');
      if (row) row.classList.toggle('selected', other === link);
    }
  }
  document.addEventListener('click', (e) => {
    const link = e.target.closest && e.target.closest('a[data-func][data-entry]');
    if (link) selectRow(link);
  });
  for (const form of document.querySelectorAll('form[data-func]')) {
    for (const button of form.querySelectorAll('[data-op]')) {
      if (entryOps.test(button.dataset.op)) button.hidden = true;
    }
  }

  // A form whose answer is a file (the settings download): the answer is
  // saved under the form's file name instead of being shown; any other
  // answer (a refusal's message page) is shown.
  for (const form of document.querySelectorAll('form[data-save-as]')) {
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const fields = new URLSearchParams(new FormData(form, e.submitter));
      const answer = await fetch(form.action, { method: 'POST', body: fields, credentials: 'same-origin' });
      if (!answer.url.endsWith(form.dataset.file)) {
        location.assign(answer.url);
        return;
      }
      const url = URL.createObjectURL(await answer.blob());
      const a = document.createElement('a');
      a.href = url;
      a.download = form.dataset.saveAs;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    });
  }

  // A form that may move or restart the web listeners: the agent closes
  // every connection then, this post's own too, so no answer arrives. The
  // form is posted into a hidden frame: an answer shown there (a message
  // page of the same origin) is then shown in the page; when the frame only
  // holds the browser's error page, the listeners restart, and the form's
  // page is loaded from the address it answers at afterwards (this protocol
  // if it stays on, with the port of the form). A message page that comes
  // back is told as the notice of a save (below).
  function listenerAddress(form) {
    const on = (name) => (form.elements[name] ? form.elements[name].value !== '0' : true);
    const url = new URL(form.action);
    let https = url.protocol === 'https:';
    if (!on(https ? 'HTTPS_WEB' : 'HTTP_WEB')) https = !https;
    const port = form.elements[https ? 'WEB_HTTPS_PORT' : 'WEB_HTTP_PORT'];
    url.protocol = https ? 'https:' : 'http:';
    if (port && port.value) url.port = port.value;
    return url.href;
  }
  for (const form of document.querySelectorAll('form[data-restarts-listeners]')) {
    const sink = document.createElement('iframe');
    sink.name = 'listener-restart';
    sink.hidden = true;
    document.body.appendChild(sink);
    let target = null;
    form.addEventListener('submit', () => {
      target = listenerAddress(form);
      form.target = sink.name;
    });
    sink.addEventListener('load', () => {
      if (!target) return;
      const next = target;
      let answer = null;
      try {
        answer = sink.contentWindow.location.href;
      } catch (errorPage) {
        // The connection was closed: the listeners restart.
      }
      target = null;
      if (answer && new URL(answer).pathname.endsWith('/message.asp') && sink.contentDocument) {
        tellAnswer(sink.contentDocument);
        return;
      }
      if (answer) location.assign(answer);
      else setTimeout(() => location.assign(next), 1000);
    });
  }

  // Confirmation before a button that deletes or acts.
  document.addEventListener('submit', (e) => {
    const button = e.submitter;
    if (button && button.dataset.confirm && !window.confirm(button.dataset.confirm)) e.preventDefault();
  });

  // Saves answered on the same page: a form marked data-answer="inline" is
  // posted in the background, and the agent's answer (its message page) is
  // read as text into a short notice under the page's heading. After a
  // success the page is loaded again, so that it shows the saved values,
  // and the notice is shown there; after a refusal the form keeps what was
  // typed. Without the script the form posts as usual and the message page
  // answers.
  const noticeKey = 'halvex-answer';
  // The section a list editor's answer belongs to: the list and its form,
  // where the administrator returns after a save (the top of the page for
  // other forms).
  function listSection(form) {
    return form && form.dataset.func ? form.closest('section') : null;
  }
  function showAnswer(text, ok, section) {
    const old = document.getElementById('answer');
    if (old) old.remove();
    const p = document.createElement('p');
    p.id = 'answer';
    p.className = 'answer ' + (ok ? 'ok' : 'problem');
    p.setAttribute('role', ok ? 'status' : 'alert');
    p.textContent = text;
    const heading = (section || document).querySelector(section ? 'h2' : 'main h1');
    if (heading) heading.after(p);
    else (section || document.querySelector('main')).prepend(p);
    return p;
  }
  try {
    const kept = JSON.parse(sessionStorage.getItem(noticeKey) || 'null');
    sessionStorage.removeItem(noticeKey);
    if (kept && kept.page === location.pathname) {
      const form = kept.form ? document.getElementById(kept.form) : null;
      const section = listSection(form);
      const p = showAnswer(String(kept.text), true, section);
      if (section) section.scrollIntoView({ block: 'start' });
      else p.scrollIntoView({ block: 'nearest' });
    }
  } catch (notStored) {
    // No notice kept (storage off or damaged).
  }
  // The agent's message page (a document that is only read) as the notice:
  // green text is a success.
  function tellAnswer(doc, form) {
    const title = (doc.getElementById('title') || {}).textContent || '';
    const message = doc.getElementById('message');
    const text = message ? message.textContent.trim() : '';
    const colour = message && message.querySelector('font') ? message.querySelector('font').getAttribute('color') : '';
    const ok = /^#008000$/i.test(colour || '');
    if (ok) {
      try {
        sessionStorage.setItem(noticeKey, JSON.stringify({ page: location.pathname, text, form: form ? form.id : '' }));
        location.replace(location.pathname);
        return;
      } catch (notStored) {
        // Shown here instead.
      }
    }
    showAnswer(ok || !title.trim() ? text : `${title.trim()}: ${text}`, ok, listSection(form)).scrollIntoView({ block: 'center' });
  }
  document.addEventListener('submit', async (e) => {
    const form = e.target;
    // A form that may restart the listeners is posted into its frame (above).
    if (e.defaultPrevented || !form.matches || !form.matches('form[data-answer=inline]:not([data-restarts-listeners])')) {
      return;
    }
    e.preventDefault();
    const button = e.submitter;
    const fields = new FormData(form, button);
    const body = form.enctype === 'multipart/form-data' ? fields : new URLSearchParams(fields);
    if (button) button.disabled = true;
    let answer;
    try {
      answer = await fetch(form.action, { method: 'POST', body, credentials: 'same-origin' });
    } catch (lost) {
      if (button) button.disabled = false;
      showAnswer('The agent did not answer; nothing is known to be saved.', false).scrollIntoView({ block: 'center' });
      return;
    }
    if (button) button.disabled = false;
    if (!new URL(answer.url).pathname.endsWith('/message.asp')) {
      // Not a message (the login page, say): show what came.
      location.assign(answer.url);
      return;
    }
    tellAnswer(new DOMParser().parseFromString(await answer.text(), 'text/html'), form);
  });
})();

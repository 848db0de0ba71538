// Event log page: the download button has the agent write the CSV export,
// then saves it as a file; the level check boxes hide entries of the table.
// The agent keeps the ticked levels with the session, but forgets them at
// any post of this page that lacks them, so every form here carries them.
'use strict';

(function () {
  const levels = document.getElementById('log-levels');
  const boxes = Array.from(levels.querySelectorAll('input[type=checkbox]'));
  // The level a box stands for is the number after LOG_SELID in its name.
  const levelOf = (box) => parseInt(box.name.slice('LOG_SELID'.length), 10);
  const selected = levels.dataset.selected || '';
  for (const box of boxes) box.checked = selected[levelOf(box)] === '1';

  for (const form of document.querySelectorAll('main form')) {
    if (form === levels) continue;
    form.addEventListener('formdata', (e) => {
      for (const box of boxes) if (box.checked) e.formData.append(box.name, box.value);
    });
  }

  // The table's level cell carries its class: System, Information, Warning, Severity.
  const levelOfClass = { bold: 0, normal: 1, warning: 2, critical: 3 };
  const entries = document.getElementById('log-entries');
  const shown = document.getElementById('log-shown');
  function filter() {
    const hidden = new Set(boxes.filter((b) => b.checked).map(levelOf));
    let total = 0;
    let visible = 0;
    for (const row of entries.querySelectorAll('tr')) {
      const cell = row.cells[3];
      if (!cell || !(cell.className in levelOfClass)) continue;
      total += 1;
      row.hidden = hidden.has(levelOfClass[cell.className]);
      if (!row.hidden) visible += 1;
    }
    shown.textContent = hidden.size ? `${visible} of ${total} entries shown.` : `${total} entries.`;
  }
  // The entries the agent wrote for this page (or these dates) flow with the
  // page: its table is taken into the page rather than shown in a frame.
  fetch(entries.dataset.src, { credentials: 'same-origin', cache: 'no-store' })
    .then((r) => (r.ok ? r.text() : Promise.reject(new Error(String(r.status)))))
    .then((html) => {
      const table = new DOMParser().parseFromString(html, 'text/html').querySelector('table.log');
      if (!table) throw new Error('no table');
      entries.appendChild(document.importNode(table, true));
      filter();
    })
    .catch(() => {
      shown.textContent = 'The entries could not be loaded; reload the page.';
    });

  // A changed box applies at once and is kept by the agent for the next visit.
  levels.addEventListener('change', () => {
    filter();
    // Only a preference: if the post fails, the table is filtered all the same.
    fetch(levels.action, { method: 'POST', body: new URLSearchParams(new FormData(levels)), credentials: 'same-origin' })
      .catch(() => {});
  });

  const download = document.getElementById('log-download');
  download.addEventListener('submit', async (e) => {
    e.preventDefault();
    const fields = new URLSearchParams(new FormData(download, e.submitter));
    await fetch(download.action, { method: 'POST', body: fields, credentials: 'same-origin' });
    const a = document.createElement('a');
    a.href = download.dataset.download;
    a.download = 'event_log.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
  });
})();

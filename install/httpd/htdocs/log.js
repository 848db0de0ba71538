// Event log page: the download button has the agent write the CSV export,
// then saves it as a file.
'use strict';

(function () {
  const form = document.getElementById('log-download');
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const fields = new URLSearchParams(new FormData(form, e.submitter));
    await fetch(form.action, { method: 'POST', body: fields, credentials: 'same-origin' });
    const a = document.createElement('a');
    a.href = form.dataset.download;
    a.download = 'event_log.csv';
    document.body.appendChild(a);
    a.click();
    a.remove();
  });
})();

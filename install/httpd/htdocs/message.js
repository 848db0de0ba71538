// Message page: the Continue link goes to the page the agent named; when it
// named none (the link's target is the fragment "#back"), it goes back to
// the page before.
'use strict';

(function () {
  const link = document.getElementById('continue');
  if (link.getAttribute('href') !== '#back') return;
  link.addEventListener('click', (e) => {
    e.preventDefault();
    history.back();
  });
})();

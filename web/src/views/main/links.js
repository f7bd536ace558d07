// Links to the maker's pages: in a browser a new tab without opener or
// referrer, in the desktop program the system browser.
import { h } from '../../dom.js';
import { request, isBrowser } from '../../bridge.js';
import { translate as t } from '../../i18n.js';
import { sitePages } from '../../site.js';

export function siteLink(url, label, props = {}) {
  return h('a', {
    href: url,
    target: '_blank',
    rel: 'noopener noreferrer',
    ...props,
    onClick: (e) => {
      if (isBrowser) return;
      e.preventDefault();
      request('open_url', { url }).catch(() => {});
    },
  }, label);
}

// The get-the-app box of a browser: what the app adds, and its download page.
export function getAppBox(props = {}) {
  return h('section', { 'data-get-app': '', ...props },
    h('h2', { class: 'k-label' }, () => t('getApp')),
    h('p', null, () => t('getAppText')),
    h('p', { class: 'k-hint' }, () => t('webOrigin')),
    siteLink(sitePages.download, () => t('getAppPage'), { class: 'k-button primary' }));
}

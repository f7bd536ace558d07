// Test-only page: every shared component on one screen, for the browser
// tests and for looking at the themes. Not part of the built page.
import { h } from './dom.js';
import { request } from './bridge.js';
import { init as initTheme } from './theme.js';
import { setLanguage, translate as t } from './i18n.js';
import { icon, logo, pixelIcons } from './components/icons.js';
import { medalIcon, medalIconNames, medalStrip } from './components/medals.js';
import { openDialog } from './components/dialog.js';
import { openMenu } from './components/menu.js';
import { inviteForm } from './components/invite.js';
import { favouriteStar } from './components/star.js';
import { languageChooser } from './components/language.js';
import { defaultRoles, inviteRanks } from './rights.js';
import { updateList } from './list.js';

initTheme();
const root = document.getElementById('app');
const section = (title, ...body) => h('section', { class: 'g-section' }, h('h2', { class: 'k-label' }, title), ...body);

const me = { rank: 2, rights: new Set(defaultRoles[2].rights), custom: [] };
const qr = {
  size: 21,
  rows: Array.from({ length: 21 }, (_, y) => Array.from({ length: 21 }, (_, x) => ((x * 7 + y * 13 + x * y) % 3 === 0 || (x < 7 && y < 7 && (x % 6 === 0 || y % 6 === 0 || (x > 1 && x < 5 && y > 1 && y < 5)))) ? '1' : '0').join('')),
};

let serverName = 'Friday LAN';
try {
  const init = await request('init');
  if (typeof init?.host?.name === 'string') serverName = init.host.name;
  setLanguage(init?.settings?.language ?? '');
} catch {
  setLanguage('');
}

const menuItems = () => [
  { label: serverName, icon: 'server' },
  { label: t('medal_give'), icon: 'star' },
  { label: t('inv_title'), icon: 'invite', items: [{ label: t('inv_hour') }, { label: t('inv_day') }] },
  { label: t('fav_offline'), disabled: true },
  { label: t('ban_forever'), icon: 'ban', danger: true },
];

root.appendChild(
  h(
    'div',
    { class: 'g-page' },
    h('header', { class: 'g-head' }, logo({ size: 40, word: true }), languageChooser({ onPick: (code) => setLanguage(code) })),
    section('Icons', h('div', { class: 'g-icons' }, Object.keys(pixelIcons).map((n) => h('span', { class: 'g-icon', title: n }, icon(n, { size: 32 }))))),
    section('Medals', h('div', { class: 'g-icons' }, medalIconNames.map((n) => medalIcon(n, { size: 30, label: t('medal_i_' + n) }))),
      h('p', null, 'Ada ', medalStrip(medalIconNames.slice(0, 5).map((i) => ({ icon: i, title: i, event: '' }))))),
    section('Buttons', h('div', { class: 'g-row' },
      h('button', { class: 'k-button primary', type: 'button' }, icon('check'), () => t('inv_make')),
      h('button', { class: 'k-button', type: 'button' }, () => t('copy')),
      h('button', { class: 'k-button', type: 'button', disabled: true }, () => t('sound_test')),
      h('span', { class: 'g-server' }, favouriteStar({ key: 'lan.example', address: 'lan.example', name: serverName }), h('span', { id: 'server-name' }, serverName)))),
    section('Invite', h('div', { class: 'k-dialog g-inline' }, h('div', { class: 'k-dialog-body' },
      inviteForm({
        ranks: inviteRanks(me).map((id) => defaultRoles[id]),
        channels: [{ id: 1, name: 'Lobby', depth: 0 }, { id: 4, name: 'Games', depth: 0 }, { id: 5, name: 'Team A', depth: 1 }],
        lobbyId: 1,
        customRoles: [{ id: 7, name: 'Referee', color: '#3CF07A' }],
        links: () => ({ code: 'ABC', app_link: 'korvan://join/example', link: 'https://example.invalid/#a=lan&k=K&h=H&t=T&s=S', internet_app_link: '', internet_link: '' }),
        qr: () => qr,
        create: (v) => (window.__created = v),
      })))),
  ),
);

// Hooks for the tests, which open the overlays themselves.
window.__gallery = {
  openMenu: (x, y) => openMenu({ x, y, items: menuItems(), close: () => (window.__menuClosed = true) }),
  openDialog: () => {
    const d = openDialog({ title: serverName, tone: 'green', content: () => h('p', { id: 'dialog-text' }, serverName), close: () => d.remove() });
    return d;
  },
  setLanguage,
  updateList,
  h,
};
document.documentElement.setAttribute('data-ready', '1');

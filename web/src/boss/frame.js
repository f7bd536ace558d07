// The Boss Room's frame: header with the server chooser, the menu, the page
// area (built anew for every server) and the foot. Screens live beside it.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { translate as t, setLanguage } from '../i18n.js';
import { icon, logo } from '../components/icons.js';
import { openProblemReport } from '../panels/problem.js';
import { createConsole } from './console.js';
import { overviewPage } from './overview.js';
import { playersPage } from './players.js';
import { channelsPage } from './channels.js';
import { reportsPage, replayPage, blackBoxPage } from './looking-back.js';
import { openAddServer } from './servers.js';
import { floorPage } from '../floor/screen.js';
import { commandsPage } from './commands.js';
import { setupPage } from './setup.js';
import { bansPage } from './bans.js';
import { accessPage } from './access.js';
import { rolesPage } from './roles.js';
import { visibilityPage } from './visibility.js';
import { aiPage } from './ai.js';
import { listingMode } from './visibility.js';

// Pages whose screens are not here yet stay out of the menu.
export const MENU = [
  ['server', [['overview', 'grid'], ['players', 'people'], ['channels', 'hash'], ['floor', 'floor'], ['roles', 'crown']]],
  ['access', [['visibility', 'globe'], ['access', 'key'], ['bans', 'ban']]],
  ['extra', [['ai', 'robot'], ['reports', 'chart'], ['replay', 'film'], ['blackbox', 'box']]],
  ['admin', [['setup', 'gear'], ['commands', 'terminal']]],
];

const TITLES = { overview: 'br_overview', players: 'br_players', channels: 'br_channels', reports: 'br_reports', replay: 'br_replay', blackbox: 'br_blackbox', floor: 'br_floor', commands: 'br_commands', setup: 'br_setup', bans: 'br_bans', access: 'br_access', roles: 'br_roles', visibility: 'br_visibilityNav', ai: 'br_ai' };
// Where a page's own title differs from its name in the menu.
const HEADS = { visibility: 'br_visibility', setup: 'ux_page_setup' };
const PAGES = { overview: overviewPage, players: playersPage, channels: channelsPage, reports: reportsPage, replay: replayPage, blackbox: blackBoxPage, floor: floorPage, commands: commandsPage, setup: setupPage, bans: bansPage, access: accessPage, roles: rolesPage, visibility: visibilityPage, ai: aiPage };

const STATE_TONE = { running: 'green', hosted: 'green', starting: 'amber', stopping: 'amber' };

export function bossRoom({ request, clock, storage, sounds = null, clipboard = globalThis.navigator?.clipboard, wallNow = () => Date.now() }) {
  const c = createConsole({ request, clock, storage });
  // The greeting goes out before any screen asks for anything.
  c.start({ setLanguage });
  const page = { current: null };
  const env = { c, request, clock, t, sounds, clipboard, wallNow, show: null };
  const pageName = cell('overview');
  let built = 0;
  // A screen's timers stop once another screen or server has replaced it.
  env.alive = (mine) => mine === built;
  let pageArea;

  const sound = (name) => {
    if (c.effectSounds.peek()) sounds?.play(name);
  };
  env.sound = sound;
  env.knockOut = () => {
    sound('ko');
    const banner = h('div', { class: 'k-boss-ko', 'data-boss-ko': '', onAnimationend: () => banner.remove() }, () => t('br_ko'));
    pageArea?.appendChild(banner);
  };

  const chooser = region('span', { class: 'k-boss-chooser' }, () => {
    const servers = c.servers.get();
    const target = c.target.get();
    const select = h('select', {
      class: 'k-select',
      'data-boss-server': '',
      'aria-label': () => t('rm_pick'),
      onChange: (e) => {
        const v = e.target.value;
        if (v === '+') {
          e.target.value = target ?? '';
          openAddServer(env);
        } else c.switchServer(v === '' ? null : v);
      },
    },
    h('option', { value: '', selected: target === null }, () => t('rm_thisPc')),
    servers.map((s) => h('option', { value: s.address, selected: s.address === target }, s.name ? `${s.name} · ${s.address}` : s.address)),
    h('option', { value: '+' }, () => t('rm_add')));
    return select;
  });

  // On a narrow window the menu folds away behind this button.
  const menuOpen = cell(false);
  const header = h('header', { class: 'k-boss-head' },
    h('button', {
      type: 'button',
      class: 'k-icon-button k-boss-menubutton',
      'data-boss-menubutton': '',
      'aria-expanded': () => String(menuOpen.get()),
      title: () => t('br_menu'),
      onClick: () => menuOpen.set(!menuOpen.peek()),
    }, icon('menu', { title: () => t('br_menu') })),
    logo({ size: 28 }),
    h('span', { class: 'k-boss-title' }, 'BOSS ROOM'),
    chooser,
    h('span', { class: 'k-chip', hidden: () => !c.remote() }, () => t('rm_remote')),
    h('span', { class: 'k-boss-name', 'data-boss-name': '' }, () => c.status.get()?.name ?? ''),
    h('span', {
      class: () => ['k-chip', 'k-boss-state', STATE_TONE[c.headerState()] ?? 'pink'],
      'data-boss-state': () => c.headerState(),
      hidden: () => c.conn.get() === 'loading',
    }, () => t(`br_state_${c.headerState()}`)),
    h('span', { class: 'k-boss-online', hidden: () => c.conn.get() !== 'ok' }, () => t('br_online', { n: c.status.get()?.users ?? 0 }).toLowerCase()),
    h('button', {
      type: 'button',
      class: 'k-boss-sound',
      'data-boss-sounds': () => (c.effectSounds.get() ? 'on' : 'off'),
      title: () => t(c.effectSounds.get() ? 'br_effectsOn' : 'br_effectsOff'),
      onClick: () => {
        c.setEffectSounds(!c.effectSounds.peek());
        sounds?.setEnabled?.(c.effectSounds.peek());
      },
    }, region('span', null, () => icon(c.effectSounds.get() ? 'speaker' : 'speakerOff'))));

  const badge = (name) => {
    if (name === 'players') return () => (c.conn.get() === 'ok' ? String(c.players.get().length) : '');
    if (name === 'bans') return () => (c.bans.get()?.length ? String(c.bans.get().length) : '');
    if (name === 'visibility') {
      return region('span', null, () => (listingMode(c.status.get()) === 'open'
        ? h('span', { class: 'k-dot k-boss-open', 'data-boss-open': '', title: () => t('ux_modeOpen') })
        : null));
    }
    return null;
  };

  const menu = h('nav', { class: 'k-boss-menu', 'data-open': () => String(menuOpen.get()) },
    MENU.map(([group, pages]) => h('div', { class: 'k-boss-group' },
      h('p', { class: 'k-label' }, () => t(`ux_group_${group}`)),
      pages.map(([name, ic]) => {
        const b = h('button', { type: 'button', class: () => ['k-boss-nav', pageName.get() === name && 'on'], 'data-page': name, onClick: () => show(name) },
          icon(ic), h('span', null, () => t(TITLES[name])), h('span', { class: 'k-boss-badge' }, badge(name)));
        return b;
      }))),
    h('div', { class: 'k-boss-foot' },
      h('button', {
        type: 'button',
        class: 'k-button',
        'data-boss-problem': '',
        onClick: () => openProblemReport({
          forServer: true,
          request: (cmd, fields) => (cmd === 'problem_preview' ? c.runAdmin({ cmd: 'problem.report', note: fields.note, feedback: fields.feedback }) : request(cmd, fields)),
          send: (note, code, feedback) => c.runAdmin({ cmd: 'problem.report', note, code, send: true, feedback }),
        }),
      }, () => t('pr_open')),
      region('p', { class: 'k-hint', 'data-boss-tray': '' }, () => (c.trayProblem.get() ? t('br_noTray', { why: c.trayProblem.get() }) : null)),
      region('p', { class: 'k-hint', 'data-boss-version': '' }, () => {
        const newer = c.localNewer.get();
        if (!newer) return c.version.get();
        return h('button', {
          type: 'button',
          class: 'k-link',
          title: () => t('upd_footNewer', { version: newer }),
          onClick: () => {
            c.switchServer(null);
            show('overview');
          },
        }, `${c.version.get()} → ${newer}`);
      })));

  pageArea = h('section', { class: 'k-boss-page', 'data-boss-page': '' });

  function show(name) {
    pageName.set(name);
    menuOpen.set(false);
  }
  env.show = show;

  // Ctrl+K (or Meta+K) anywhere opens the console with the focus in its input.
  globalThis.addEventListener?.('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.key.toLowerCase() !== 'k') return;
    e.preventDefault();
    if (pageName.peek() !== 'commands') show('commands');
    else pageArea.querySelector('[data-boss-cmd]')?.focus();
  });

  // The page is built again for every page choice and every server.
  const pageRegion = region('div', { class: 'k-boss-screen' }, () => {
    c.generation.get();
    const name = pageName.get();
    env.built = ++built;
    const ic = MENU.flatMap(([, p]) => p).find(([n]) => n === name)?.[1] ?? 'grid';
    // The command console carries its own head.
    return [
      name === 'commands' ? null : h('div', { class: 'k-boss-page-head' }, icon(ic, { size: 24 }),
        h('h1', null, () => t(HEADS[name] ?? TITLES[name])),
        h('p', { class: 'k-hint' }, () => t(`ux_desc_${name}`))),
      PAGES[name](env),
    ];
  });
  pageArea.appendChild(pageRegion);

  const node = h('main', { class: 'k-view k-boss', 'data-view': 'bossroom' }, header, h('div', { class: 'k-boss-body' }, menu, pageArea));
  effect(() => {
    sounds?.setEnabled?.(c.effectSounds.get());
  });
  return { node, console: c, show };
}

// The right panel of the call screen: the channel's chat or one private
// chat, with history, quotes, links, pictures and mention completion.
import { h, region } from '../dom.js';
import { cell, effect, untracked } from '../state.js';
import { translate as t, currentLanguage } from '../i18n.js';
import { updateList, ownRow } from '../list.js';
import { icon } from '../components/icons.js';
import { request, isBrowser } from '../bridge.js';
import { channelPath, lineText } from '../client/store.js';
import { meFromView, maySendImages, roleOf } from '../rights.js';
import { linkParts, openable } from './links.js';
import { quoteOf } from './quote.js';
import { typedMention, suggestMentions, insertMention, aiElsewhere } from './mentions.js';
import { IMAGE_TYPES, refusal, prepareImage, base64Of } from './images.js';
import { canvasPictures } from './canvas.js';
import { channelLabel, chatKeyOf, dropRows } from './tree.js';
import { rankColor } from '../components/role.js';

export const MAX_CHAT = 2000;
const STICK_PX = 60;
const MENTION_CLOSE_MS = 150;

const readDataUrl = (blob) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });

const usersOf = (view) => (view?.channels ?? []).flatMap((c) => c.users ?? []);
export const peerOf = (view, key) => usersOf(view).find((u) => !u.me && chatKeyOf(u) === key) ?? null;

function timeText(at, old) {
  const d = new Date(at);
  const lang = currentLanguage() || 'en';
  const time = new Intl.DateTimeFormat(lang, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(d);
  if (!old || d.toDateString() === new Date().toDateString()) return time;
  return `${new Intl.DateTimeFormat(lang, { day: 'numeric', month: 'short' }).format(d)} ${time}`;
}
const fullTime = (at) => new Intl.DateTimeFormat(currentLanguage() || 'en', { dateStyle: 'full', timeStyle: 'medium' }).format(new Date(at));

// Lines shown now: { past, lines } for the private chat or the current channel.
export function shownLines(view, log, past, conversation) {
  if (conversation) return { past: past['dm:' + conversation] ?? [], lines: log.filter((e) => e.dm === conversation) };
  const current = view?.current;
  const path = current == null ? null : channelPath(view, current);
  return {
    past: (path && past[path]) || [],
    lines: log.filter((e) => !e.dm && (e.channel === -1 || (current != null && e.channel === current))),
  };
}

export function chatPanel(store, { clock }) {
  const quote = cell(null);
  const viewing = cell(null);
  const suggestions = cell([]);
  const picked = cell(0);
  const dropping = cell(false);
  const draft = cell('');
  let mentionAt = null;
  let closeTimer = null;

  const view = () => store.view.get();
  const conversation = () => store.conversation.get();
  const secured = () => view()?.secured === true;
  const peer = () => {
    const key = conversation();
    return key ? peerOf(view(), key) : null;
  };
  const currentChannel = () => (view()?.channels ?? []).find((c) => c.id === view()?.current) ?? null;

  const senderColor = (short) => {
    const v = store.view.peek();
    const u = usersOf(v).find((x) => x.short && x.short === short);
    if (!u) return null;
    return u.bot ? v.ai_color : roleOf(u.role ?? 0, v.roles).color;
  };

  async function sendFile(file, pasted = false) {
    if (!file) return;
    const v = store.view.peek();
    const no = refusal({ secured: v?.secured === true, mayImages: maySendImages(meFromView(v)), type: file.type });
    if (no) return store.note('error', no);
    const key = store.conversation.peek();
    const to = key ? peerOf(v, key) : null;
    if (key && !to) return;
    const got = await prepareImage(file, { browser: isBrowser, pasted, codec: canvasPictures }).catch(() => ({ error: 'imageType' }));
    if (got.error) return store.note('error', got.error);
    const data = base64Of(await readDataUrl(got.file));
    store.command('send_image', { data, peer: to ? to.session : null });
  }

  // Header.
  const head = region('div', { class: 'k-pane-head' }, () => {
    const key = conversation();
    if (key) {
      const p = peer();
      const name = p?.name ?? store.chats.get()[key]?.name ?? '?';
      return [icon('whisper'), h('h2', { class: 'k-pane-title' }, () => t('dm_with', { name })), h('span', { class: 'k-hint' }, () => t(p ? 'dm_private' : 'dm_offline'))];
    }
    const ch = currentChannel();
    return [icon('hash'), h('h2', { class: 'k-pane-title' }, ch ? channelLabel(ch) : ''), ch?.topic ? h('span', { class: 'k-hint k-topic' }, ch.topic) : null];
  });

  // Open private chats.
  const chatsBar = region('div', { class: 'k-convs', role: 'tablist', 'aria-label': () => t('dm_list') }, () => {
    const chats = Object.values(store.chats.get());
    if (chats.length === 0) return null;
    const key = conversation();
    const ch = currentChannel();
    return [
      h('button', { type: 'button', role: 'tab', class: ['k-conv', !key && 'on'], 'aria-selected': key ? 'false' : 'true', 'data-conv': '', onClick: () => store.conversation.set(null) }, icon('hash'), ch ? channelLabel(ch) : ''),
      chats.map((c) =>
        h('span', { class: ['k-conv', key === c.key && 'on'], 'data-conv': c.key },
          h('button', { type: 'button', role: 'tab', class: 'k-link-button', 'aria-selected': key === c.key ? 'true' : 'false', onClick: () => store.openChat(c.key, c.name) }, icon('whisper'), c.name),
          c.unread > 0 ? h('span', { class: 'k-badge' }, String(c.unread)) : null,
          h('button', { type: 'button', class: 'k-icon-button', title: () => t('dm_close'), onClick: () => store.closeChat(c.key) }, icon('x', { size: 12 })))),
    ];
  });

  // Lines.
  const linesBox = h('div', { class: 'k-lines', 'data-list': 'chat', tabindex: '0' });
  const content = (entry) => {
    if (entry.kind === 'image') {
      if (!entry.image) return h('span', { class: 'k-hint' }, () => t('imageGone'));
      const img = h('img', {
        class: 'k-chat-image', alt: () => t('imageOpen'), title: () => t('imageOpen'),
        src: `data:${entry.image.mime};base64,${entry.image.data}`,
        width: entry.image.width ? String(Math.min(entry.image.width, 320)) : null,
        onClick: () => viewing.set(entry),
      });
      return img;
    }
    return h('span', { class: 'k-chat-text' }, linkParts(entry.text).map((p) =>
      p.url
        ? h('a', {
            class: 'k-link', href: p.url, title: () => t('link'), rel: 'noopener noreferrer',
            onClick: (e) => {
              e.preventDefault();
              if (openable(p.url)) request('open_url', { url: p.url }).catch(() => {});
            },
          }, p.url)
        : p.text));
  };
  const line = (old) => (entry) => {
    if (entry.kind === 'notice' || entry.kind === 'error') {
      return { node: h('div', { class: ['k-line', entry.kind === 'error' ? 'error' : 'notice', old && 'old'], 'data-line': entry.kind },
        h('time', { class: 'k-time', title: fullTime(entry.at) }, timeText(entry.at, old)), ' ', entry.key ? () => lineText(entry, t) : entry.text) };
    }
    const color = senderColor(entry.short);
    const node = h('div', { class: ['k-line', 'said', old && 'old'], 'data-line': entry.kind },
      h('time', { class: 'k-time', title: fullTime(entry.at) }, timeText(entry.at, old)),
      h('div', { class: 'k-said' },
        h('span', { class: 'k-from', title: entry.short ?? '', style: () => ({ color: rankColor(color) }) }, entry.from), ' ',
        entry.quote ? h('blockquote', { class: 'k-quote' }, h('strong', null, entry.quote.name), ' ', entry.quote.text) : null,
        content(entry)),
      h('button', {
        type: 'button', class: 'k-icon-button k-reply', title: () => t('reply'), 'data-action': 'reply', hidden: () => !secured(),
        onClick: () => {
          quote.set(quoteOf(entry, t));
          input.focus();
        },
      }, icon('reply')));
    return { node };
  };
  const lineCache = new Map();
  const renderNew = ownRow(line(false));
  const renderOld = ownRow(line(true));
  effect(() => {
    const { past, lines } = shownLines(view(), store.log.get(), store.past.get(), conversation());
    untracked(() => {
      const stick = linesBox.scrollHeight - linesBox.scrollTop - linesBox.clientHeight <= STICK_PX;
      const items = [];
      if (past.length === 0 && lines.length === 0) items.push({ key: 'empty', node: () => h('p', { class: 'k-hint', 'data-empty': '' }, () => t('noMessages')) });
      if (past.length > 0) {
        items.push({ key: 'earlier', node: () => h('p', { class: 'k-divider' }, () => t('historyEarlier')) });
        for (const e of past) items.push({ key: 'p' + e.id, entry: e, old: true });
        items.push({ key: 'sep', node: () => h('hr', { class: 'k-divider-line' }) });
      }
      for (const e of lines) items.push({ key: 'l' + e.id, entry: e, old: false });
      updateList(linesBox, items, (i) => i.key, (i) => (i.node ? { node: i.node() } : (i.old ? renderOld : renderNew)(i.entry)), lineCache);
      if (stick) linesBox.scrollTop = linesBox.scrollHeight;
    });
  });
  effect(() => {
    conversation();
    untracked(() => queueMicrotask(() => (linesBox.scrollTop = linesBox.scrollHeight)));
  });

  // Input.
  const closeMentions = () => {
    suggestions.set([]);
    mentionAt = null;
  };
  const lookMention = () => {
    const before = input.value.slice(0, input.selectionStart ?? input.value.length);
    const m = store.conversation.peek() ? null : typedMention(before);
    if (!m) return closeMentions();
    const people = (store.view.peek()?.channels ?? []).find((c) => c.id === store.view.peek().current)?.users ?? [];
    mentionAt = { start: m.start, caret: before.length };
    suggestions.set(suggestMentions(m.query, people));
    picked.set(0);
  };
  const useMention = (u) => {
    if (!mentionAt) return;
    const next = insertMention(input.value, mentionAt.start, mentionAt.caret, u.name);
    input.value = next.text.slice(0, MAX_CHAT);
    draft.set(input.value);
    input.setSelectionRange(next.caret, next.caret);
    closeMentions();
    input.focus();
  };
  const send = () => {
    const text = input.value.trim();
    if (text === '' || !secured()) return;
    const key = store.conversation.peek();
    const q = quote.peek();
    if (key) {
      const p = peerOf(store.view.peek(), key);
      if (!p) return;
      store.command('private_chat', { session: p.session, text, quote: q });
    } else {
      store.command('chat', { text, quote: q });
      for (const ai of aiElsewhere(text, store.view.peek())) store.note('notice', 'ai_elsewhere', ai);
    }
    input.value = '';
    draft.set('');
    quote.set(null);
    closeMentions();
    linesBox.scrollTop = linesBox.scrollHeight;
  };
  const input = h('input', {
    class: 'k-input k-chat-input', name: 'chat', autocomplete: 'off', maxlength: String(MAX_CHAT),
    disabled: () => !secured(),
    placeholder: () => {
      if (!secured()) return t('chatSecuring');
      if (conversation()) return peer() ? t('dm_placeholder', { name: peer().name }) : t('dm_offline');
      return t('chatPlaceholder', { channel: currentChannel() ? channelLabel(currentChannel()) : '' });
    },
    onInput: () => {
      draft.set(input.value);
      lookMention();
    },
    onKeydown: (e) => {
      const list = suggestions.peek();
      if (list.length > 0) {
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          picked.set((picked.peek() + (e.key === 'ArrowDown' ? 1 : list.length - 1)) % list.length);
          return;
        }
        if (e.key === 'Enter' || e.key === 'Tab') {
          e.preventDefault();
          useMention(list[picked.peek()]);
          return;
        }
        if (e.key === 'Escape') {
          e.preventDefault();
          closeMentions();
          return;
        }
      }
      if (e.key === 'Escape') {
        quote.set(null);
        viewing.set(null);
      } else if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        send();
      }
    },
    onBlur: () => {
      clock.clearTimer(closeTimer);
      closeTimer = clock.setTimer(closeMentions, MENTION_CLOSE_MS);
    },
    onFocus: () => clock.clearTimer(closeTimer),
    onPaste: (e) => {
      const v = store.view.peek();
      const data = e.clipboardData;
      if (!isBrowser) {
        const hasText = [...(data?.types ?? [])].includes('text/plain');
        if (v?.secured === true && maySendImages(meFromView(v)) && !hasText) {
          e.preventDefault();
          const key = store.conversation.peek();
          const to = key ? peerOf(v, key) : null;
          if (key && !to) return;
          store.pasteImage(to ? to.session : null);
        }
        return;
      }
      const file = [...(data?.files ?? [])].find((f) => f.type.startsWith('image/'));
      if (file) {
        e.preventDefault();
        sendFile(file, true);
      }
    },
  });
  const mentionList = region('ul', { class: 'k-mentions', role: 'listbox', 'aria-label': () => t('mentionList') }, () =>
    suggestions.get().map((u, i) =>
      h('li', {
        role: 'option', class: ['k-mention', i === picked.get() && 'on'], 'aria-selected': i === picked.get() ? 'true' : 'false',
        onPointerdown: (e) => (e.preventDefault(), useMention(u)),
      }, u.name)));
  const replyBar = region('div', { class: 'k-replybar' }, () => {
    const q = quote.get();
    if (!q) return null;
    return [
      icon('reply'), h('span', { class: 'k-label' }, () => t('replyTo', { name: q.name })), h('span', { class: 'k-quote-text' }, q.text),
      h('button', { type: 'button', class: 'k-icon-button', title: () => t('replyCancel'), onClick: () => quote.set(null) }, icon('x')),
    ];
  });
  const chooser = h('input', {
    type: 'file', accept: IMAGE_TYPES.join(','), hidden: true, name: 'image',
    onChange: (e) => {
      const file = e.target.files?.[0];
      e.target.value = '';
      sendFile(file, false);
    },
  });
  const imageButton = h('button', {
    type: 'button', class: 'k-icon-button', 'data-action': 'image', title: () => t('sendImage'),
    disabled: () => !secured() || !maySendImages(meFromView(view())) || (conversation() !== null && peer() === null),
    onClick: () => chooser.click(),
  }, icon('image', { title: () => t('sendImage') }));
  const sendButton = h('button', { type: 'button', class: 'k-button primary', 'data-action': 'send', disabled: () => !secured() || draft.get().trim() === '', onClick: send }, icon('send'), () => t('send'));
  const inputRow = region('div', { class: 'k-chat-input-row' }, () => {
    const ch = currentChannel();
    if (!conversation() && ch?.chat_off) return h('p', { class: 'k-hint', 'data-chat-off': '' }, () => t('chatOff'));
    return [input, imageButton, chooser, sendButton];
  });

  // The picture viewer.
  const viewer = region('div', { class: 'k-viewer-host' }, () => {
    const e = viewing.get();
    if (!e?.image) return null;
    return h('div', { class: 'k-viewer', 'data-viewer': '', tabindex: '-1', onClick: () => viewing.set(null) },
      h('img', { src: `data:${e.image.mime};base64,${e.image.data}`, alt: () => t('imageOpen') }),
      h('p', null, e.from, ' · ', timeText(e.at, true), ' · ', `${e.image.width}×${e.image.height}`));
  });
  const onKey = (e) => {
    if (e.key === 'Escape' && viewing.peek()) viewing.set(null);
  };
  window.addEventListener('keydown', onKey);

  const node = h('section', {
    class: 'k-pane k-chat', 'data-pane': 'chat',
    onDragover: (e) => {
      if (![...(e.dataTransfer?.types ?? [])].includes('Files') || !secured()) return;
      e.preventDefault();
      dropping.set(true);
    },
    onDragleave: (e) => {
      if (e.target === e.currentTarget) dropping.set(false);
    },
    onDrop: (e) => {
      if (![...(e.dataTransfer?.types ?? [])].includes('Files')) return;
      e.preventDefault();
      dropping.set(false);
      if (secured()) sendFile(e.dataTransfer.files?.[0]);
    },
  },
  head, chatsBar, linesBox, replyBar, h('div', { class: 'k-chat-foot' }, mentionList, inputRow),
  h('div', { class: 'k-drop', hidden: () => !dropping.get() }, () => t('dropImage')), viewer);
  return { node, remove: () => (window.removeEventListener('keydown', onKey), clock.clearTimer(closeTimer), dropRows(lineCache)) };
}

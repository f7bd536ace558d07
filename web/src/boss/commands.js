// The command console screen: the output of the page-long store and one
// input line. The output is drawn as a list, so typing is never lost.
import { h, region } from '../dom.js';
import { cell, effect } from '../state.js';
import { updateList } from '../list.js';
import { createCommandLine, inputKey, suggestionsFor } from './command-line.js';

let store = null;
// One store per page: it outlives the screen and the managed server.
export const commandLine = () => (store ??= createCommandLine());

export function commandsPage(env) {
  const { c, t } = env;
  const cl = commandLine();
  const mine = env.built;
  const keys = cell({ value: '', highlight: 0, browsing: null, draft: '' });

  const output = h('div', { class: 'k-boss-cmd-out', 'data-boss-cmd-out': '', role: 'log' });
  let cache = new Map();
  let n = 0;
  const keyed = new WeakMap();
  effect(() => {
    if (!env.alive(mine)) return;
    const lines = cl.lines.get();
    for (const line of lines) if (!keyed.has(line)) keyed.set(line, ++n);
    cache = updateList(output, lines, (line) => keyed.get(line), (line) => ({
      node: h('div', {
        class: ['k-boss-cmd-line', line.kind],
        'data-kind': line.kind,
        style: line.indent ? { paddingLeft: `${line.indent}ch`, textIndent: `-${line.indent}ch` } : null,
      }, line.kind === 'in' ? `> ${line.text}` : line.text),
    }), cache);
    output.scrollTop = output.scrollHeight;
  });

  const input = h('input', {
    class: 'k-input k-boss-cmd-input',
    'data-boss-cmd': '',
    autocomplete: 'off',
    spellcheck: 'false',
    placeholder: 'type a command',
    disabled: () => cl.running.get(),
    onInput: (e) => keys.set({ value: e.target.value, highlight: 0, browsing: null, draft: '' }),
    onKeydown: async (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        const value = input.value;
        input.value = '';
        keys.set({ value: '', highlight: 0, browsing: null, draft: '' });
        await cl.run(value, { admin: (command) => c.runAdmin(command), poll: () => c.statusPoll(), knockOut: env.knockOut, now: env.wallNow });
        if (env.alive(mine)) input.focus();
        return;
      }
      const next = inputKey(e.key, { ...keys.peek(), value: input.value }, cl.history);
      if (!next) return;
      e.preventDefault();
      input.value = next.value;
      keys.set(next);
    },
  });

  const take = (name) => {
    input.value = `${name} `;
    keys.set({ value: input.value, highlight: 0, browsing: null, draft: '' });
    input.focus();
  };
  const suggestions = region('ul', { class: 'k-boss-cmd-suggest', 'data-boss-cmd-suggest': '' }, () => {
    const k = keys.get();
    if (k.browsing !== null) return null;
    return suggestionsFor(k.value).map((x, i) => h('li', {
      class: ['k-boss-cmd-hint', i === k.highlight && 'on'],
      'data-suggest': x.name,
      onMousedown: (e) => {
        e.preventDefault();
        take(x.name);
      },
    }, h('code', null, x.usage), ' ', h('span', { class: 'k-hint' }, x.help)));
  });

  // Ctrl+K is the frame's: it opens this screen, whose input then takes the focus.
  queueMicrotask(() => input.focus());

  return h('div', { class: 'k-card k-boss-cmd', 'data-boss-commands': '' },
    h('div', { class: 'k-boss-cmd-head' }, h('h2', null, () => t('br_commands')), h('p', { class: 'k-hint' }, () => t('br_consoleHint'))),
    output,
    h('div', { class: 'k-boss-cmd-row' }, h('span', { class: 'k-boss-cmd-prompt' }, '>'), input, h('span', { class: 'k-chip' }, 'Ctrl+K')),
    suggestions);
}

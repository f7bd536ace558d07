import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createSounds, recipes } from '../../src/sounds.js';

// An audio context that only counts what was started.
function fakeAudio() {
  const made = [];
  const param = () => ({ value: 0, setValueAtTime() {}, exponentialRampToValueAtTime() {} });
  const make = () => {
    // Every gain node made, in order, so that the levels can be read back.
    const node = () => {
      const n = { connect() {}, gain: param(), frequency: param() };
      ctx.gains.push(n.gain);
      return n;
    };
    const ctx = {
      gains: [],
      state: 'running',
      currentTime: 0,
      sampleRate: 8000,
      destination: {},
      started: [],
      createGain: node,
      createBiquadFilter: node,
      createOscillator: () => ({ ...node(), start: (t) => ctx.started.push(['osc', t]), stop() {} }),
      createBuffer: (_c, length) => ({ getChannelData: () => new Float32Array(length) }),
      createBufferSource: () => ({ ...node(), start: () => ctx.started.push(['buffer']) }),
      decodeAudioData: async () => ({ decoded: true }),
    };
    made.push(ctx);
    return ctx;
  };
  return { made, make };
}

function setup({ decodes = true } = {}) {
  let clock = 0;
  const audio = fakeAudio();
  const stored = [];
  const sounds = createSounds({
    now: () => clock,
    makeContext: audio.make,
    makeOfflineContext: () => ({ decodeAudioData: async () => (decodes ? {} : Promise.reject(new Error('bad'))) }),
    db: { load: async () => [], put: async (n, v) => stored.push([n, v.file]), delete: async () => {} },
    random: () => 0.5,
  });
  return { sounds, audio, stored, advance: (ms) => (clock += ms) };
}

const file = (size, type, name = 'x.ogg') => ({ size, type, name, arrayBuffer: async () => new ArrayBuffer(Math.min(size, 16)) });
const starts = (audio) => audio.made.flatMap((c) => c.started).length;

test('the same sound within 250 ms plays once; another sound plays beside it', async () => {
  const { sounds, audio, advance } = setup();
  await sounds.play('chat');
  const oneChat = starts(audio);
  assert.ok(oneChat > 0);
  advance(100);
  await sounds.play('chat');
  assert.equal(starts(audio), oneChat);
  await sounds.play('mention');
  assert.ok(starts(audio) > oneChat);
  advance(250);
  const before = starts(audio);
  await sounds.play('chat');
  assert.equal(starts(audio), before + oneChat);
});

test('the repeat limit is 250 ms to the millisecond, and the knock-outs have none', async () => {
  // [ms after the previous try, plays]
  const steps = [[0, true], [249, false], [1, true], [100, false], [149, false], [1, true]];
  const { sounds, audio, advance } = setup();
  for (const [ms, plays] of steps) {
    advance(ms);
    const before = starts(audio);
    await sounds.play('join');
    assert.equal(starts(audio) > before, plays, `after ${ms} ms`);
  }
  for (const name of ['ko', 'kicked']) {
    const before = starts(audio);
    await sounds.play(name);
    const once = starts(audio) - before;
    await sounds.play(name);
    assert.equal(starts(audio) - before, 2 * once, name);
  }
});

test('the built-in sounds go through a master gain of 0.16, a custom file through 0.6', async () => {
  const { sounds, audio } = setup();
  await sounds.play('join');
  assert.equal(audio.made[0].gains[0].value, 0.16);
  await sounds.setCustom('chat', file(100, 'audio/wav', 'ding.wav'));
  const made = audio.made[0].gains.length;
  await sounds.play('chat');
  assert.equal(audio.made[0].gains.slice(made).at(-1)?.value, 0.6);
});

test('the recipes of the built-in sounds are the ones they were made with', () => {
  const pinned = JSON.parse(fs.readFileSync(new URL('./fixtures/sound-recipes.json', import.meta.url), 'utf8'));
  assert.deepEqual(Object.keys(recipes), Object.keys(pinned));
  for (const name of Object.keys(pinned)) assert.deepEqual(recipes[name], pinned[name], name);
});

test('no audio context is made while sounds are off, until a preview', async () => {
  const { sounds, audio } = setup();
  sounds.setEnabled(false);
  await sounds.play('join');
  await sounds.play('ko');
  assert.equal(audio.made.length, 0);
  await sounds.preview('join');
  assert.equal(audio.made.length, 1);
  // The preview clears the stamp but leaves the switch off.
  await sounds.play('join');
  assert.equal(audio.made[0].started.length, 2);
});

test('custom files: too big, not audio, and stored when they decode', async () => {
  const cases = [
    [file(2 * 1048576, 'audio/ogg'), true, 'too_big'],
    [file(1048577, '', 'a.txt'), true, 'too_big'],
    [file(100, 'text/plain', 'a.txt'), true, 'not_audio'],
    [file(100, '', 'a.txt'), false, 'not_audio'],
  ];
  for (const [f, decodes, error] of cases) {
    const { sounds } = setup({ decodes });
    await assert.rejects(sounds.setCustom('chat', f), { message: error }, f.name);
    assert.deepEqual(sounds.customList(), {});
  }
  const { sounds, stored } = setup();
  await sounds.loaded;
  let notified = 0;
  sounds.watch(() => notified++);
  await sounds.setCustom('chat', file(1048576, '', 'ding.wav'));
  assert.deepEqual(sounds.customList(), { chat: 'ding.wav' });
  assert.deepEqual(stored, [['chat', 'ding.wav']]);
  assert.equal(notified, 1);
});

test('a custom knock-out replaces the built-in one and plays twice in a row', async () => {
  const { sounds, audio } = setup();
  await sounds.setCustom('ko', file(100, 'audio/wav', 'ko.wav'));
  await sounds.play('ko');
  await sounds.play('ko');
  assert.deepEqual(audio.made[0].started, [['buffer'], ['buffer']]);
});

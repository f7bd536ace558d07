import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cell } from '../../src/state.js';
import { appLinkOf, openFragment, readChoice, readOpenFragment, tryApp, writeChoice } from '../../src/client/openwith.js';
import { fakeClock, memoryStorage } from './fake-clock.mjs';

test('the open fragment brings back the app link and the address, and only for an app link', () => {
  const cases = [
    ['a relay link', openFragment('korvan://relay/ABCDEFGHIJ', 'relay:ABCDEFGHIJ'), { link: 'korvan://relay/ABCDEFGHIJ', back: 'relay:ABCDEFGHIJ' }],
    ['a web link to come back to', openFragment('korvan://h:1/?k=K&i=I', 'a=h%3A2&k=K&i=I'), { link: 'korvan://h:1/?k=K&i=I', back: 'a=h%3A2&k=K&i=I' }],
    ['no back', '#open=korvan%3A%2F%2Frelay%2FABCDEFGHIJ', { link: 'korvan://relay/ABCDEFGHIJ', back: '' }],
    ['any case of the scheme', '#open=KORVAN%3A%2F%2Frelay%2FX&back=', { link: 'KORVAN://relay/X', back: '' }],
    ['a web address is no app link', openFragment('https://evil.example/', ''), null],
    ['a script address is no app link', '#open=javascript%3Aalert(1)', null],
    ['open not first', '#back=x&open=korvan%3A%2F%2Frelay%2FX', null],
    ['a web link', '#a=h%3A2&k=K', null],
    ['a bad escape stays as written', '#open=korvan://relay/%zz&back=%', { link: 'korvan://relay/%zz', back: '%' }],
  ];
  for (const [name, fragment, want] of cases) assert.deepEqual(readOpenFragment(fragment), want, name);
});

test('a web link with an invite becomes the app link of its host and WebRTC port', () => {
  const cases = [
    ['port from q', '#a=10.0.0.5%3A33701&k=KEY_-&h=H&q=40000&i=INV', 'korvan://10.0.0.5:40000/?k=KEY_-&i=INV'],
    ['no q', 'a=host.example%3A443&k=K&i=I', 'korvan://host.example:33700/?k=K&i=I'],
    ['q not a port', '#a=host%3A1&k=K&i=I&q=0', 'korvan://host:33700/?k=K&i=I'],
    ['q not a number', '#a=host%3A1&k=K&i=I&q=x', 'korvan://host:33700/?k=K&i=I'],
    ['an IPv6 host keeps its brackets', '#a=%5B::1%5D%3A33701&k=K&i=I', 'korvan://[::1]:33700/?k=K&i=I'],
    ['an address without a port', '#a=host&k=K&i=I', 'korvan://host:33700/?k=K&i=I'],
    ['no invite', '#a=host%3A1&k=K', null],
    ['no key', '#a=host%3A1&i=I', null],
    ['no address', '#k=K&i=I', null],
    ['an empty invite', '#a=host%3A1&k=K&i=', null],
  ];
  for (const [name, fragment, want] of cases) assert.equal(appLinkOf(fragment), want, name);
});

test('the open-with choice reads "app" or else "browser", and a failing storage keeps the default', () => {
  const cases = [[{}, 'browser'], [{ 'korvan.openWith': 'app' }, 'app'], [{ 'korvan.openWith': 'APP' }, 'browser'], [{ 'korvan.openWith': 'x' }, 'browser']];
  for (const [stored, want] of cases) assert.equal(readChoice(memoryStorage(stored)), want, JSON.stringify(stored));
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  assert.equal(readChoice(broken), 'browser');
  assert.doesNotThrow(() => writeChoice(broken, 'app'));
  const storage = memoryStorage();
  writeChoice(storage, 'app');
  assert.equal(readChoice(storage), 'app');
});

test('an attempt goes from trying to missing after 2 s, or to opened when the page lost focus within 20 s', () => {
  // [had focus, ms until the page loses focus (null: never), ms watched, state]
  const cases = [
    [true, null, 1999, 'trying'],
    [true, null, 2000, 'missing'],
    [true, 500, 3000, 'opened'],
    [true, 15000, 16000, 'opened'], // a slow start of the app still counts
    [true, 20001, 21000, 'missing'],
    [false, 500, 3000, 'missing'], // never had the focus: losing it says nothing
  ];
  for (const [hadFocus, leaveAt, watch, want] of cases) {
    const clock = fakeClock();
    const state = cell(null);
    const went = [];
    const attempt = tryApp({ clock, state, hadFocus, navigate: () => went.push(state.peek()) });
    assert.deepEqual(went, ['trying'], 'navigates once, after showing trying');
    if (leaveAt !== null) {
      clock.advance(leaveAt);
      attempt.left();
      clock.advance(watch - leaveAt);
    } else clock.advance(watch);
    assert.equal(state.peek(), want, JSON.stringify([hadFocus, leaveAt, watch]));
  }
  const clock = fakeClock();
  const state = cell(null);
  tryApp({ clock, state, hadFocus: true, navigate() {} }).stop();
  clock.advance(5000);
  assert.equal(state.peek(), 'trying', 'a stopped attempt leaves the state alone');
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inviteLinkRows, pickRank } from '../../src/components/invite.js';
import { medalRuns } from '../../src/components/medals.js';
import { followRecent, orderByFavourites, readFavourites } from '../../src/favourites.js';

test('the invite form preselects Player, else the last rank offered', () => {
  const cases = [
    [[0, 1, 2, 3], 1],
    [[0, 1], 1],
    [[0], 0],
    [[], null],
  ];
  for (const [offered, want] of cases) assert.equal(pickRank(offered), want, JSON.stringify(offered));
});

test('invite links are shown in their order, only those present', () => {
  const links = { code: 'C', link: 'web-lan', app_link: 'app-lan', internet_link: '', internet_app_link: 'app-net' };
  assert.deepEqual(inviteLinkRows(links), [['inv_appLan', 'app-lan'], ['inv_webLan', 'web-lan'], ['inv_appNet', 'app-net']]);
  assert.deepEqual(inviteLinkRows(null), []);
});

test('medal rows become one rectangle per run of a colour; unknown icons draw the star', () => {
  const runs = medalRuns('crown');
  assert.ok(runs.every(([, , w]) => w >= 1));
  // Row 7 of the crown is one run of ten orange pixels.
  assert.deepEqual(runs.filter(([, y]) => y === 7), [[0, 7, 10, '#E9A739']]);
  assert.deepEqual(medalRuns('no-such-icon'), medalRuns('star'));
});

test('favourites: read leniently, follow the recent list, order a mixed list', () => {
  const storage = { getItem: () => JSON.stringify([{ key: 'a', address: 'a' }, { key: '', address: 'x' }, { key: 'b' }, 7, { key: 'c', address: 'c', name: 'C' }]) };
  assert.deepEqual(readFavourites(storage), [{ key: 'a', address: 'a', name: '' }, { key: 'c', address: 'c', name: 'C' }]);
  assert.deepEqual(readFavourites({ getItem: () => '{not json' }), []);

  const favs = [{ key: 'ABCDE12345', address: 'relay:abcde12345', name: 'Old' }, { key: 'lan', address: 'lan', name: 'L' }];
  const recent = [{ address: 'RELAY:ABCDE12345', server_name: 'New' }, { address: 'LAN', server_name: '' }];
  const { list, changed } = followRecent(favs, recent);
  assert.equal(changed, true);
  assert.deepEqual(list, [{ key: 'ABCDE12345', address: 'RELAY:ABCDE12345', name: 'New' }, { key: 'lan', address: 'LAN', name: 'L' }]);
  assert.equal(followRecent(list, recent).changed, false);

  const entries = [{ address: 'x' }, { address: 'lan' }, { address: 'y' }, { address: 'relay:ABCDE12345' }];
  assert.deepEqual(orderByFavourites(entries, favs).map((e) => e.address), ['relay:ABCDE12345', 'lan', 'x', 'y']);
});

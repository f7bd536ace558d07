// The maker's public server list. A module of its own, so that a build for
// another list service (or a test with its own) swaps one file.
export const listAddress = 'https://korvan.app/wp-json/orvelnet/v1/korvan/servers';

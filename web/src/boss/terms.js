// The public list's terms as the page carries them; the list may later
// report a newer version, which the user then reads on the list's site.
export const TERMS_DATE = '2026-10-29';

export const TERMS = {
  title: 'Korvan server list terms',
  opening: 'These terms apply when you put a Korvan server in the public list. By accepting them you agree to run your listing as described below.',
  sections: [
    ['The listing', 'The public list shows your server\'s name, description, language and whether it is private or open. A listing is checked before it appears and may be refused or taken off the list when it breaks these terms.'],
    ['Your server, your responsibility', 'You run your server yourself. What is said, shown and shared on it is your responsibility and that of the people on it.'],
    ['', 'As the admin you keep the contact address working and answer questions about your listing; you do not list servers for content that is against the law; you act on reports about your server; you keep your server\'s name and description honest.'],
    ['Joining a server', 'People who join your server through the list connect to your server, or through the relay for open servers. The list does not see what is said on your server.'],
    ['Reporting a listing', 'Anyone may report a listing that breaks these terms. Reports are looked at, and a listing may be blocked while a report is handled.'],
    ['No warranty, liability', 'The list and the relay are offered as they are, without any warranty. The list\'s keepers are not liable for damage from its use or from its absence.'],
    ['Changes', 'These terms may change. A new version is shown in the Boss Room; when it is not accepted before the date given there, the server goes off the list and the relay closes until it is accepted.'],
  ],
};

// The maker's pages that the page links to.
export const sitePages = {
  product: 'https://korvan.app/',
  download: 'https://korvan.app/download/',
  donate: 'https://korvan.app/donate/',
  terms: 'https://korvan.app/terms/',
  licence: 'https://korvan.app/licence/',
  privacy: 'https://korvan.app/privacy/',
};

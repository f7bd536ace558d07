// Fingerprints as people compare them: in groups of four.
export const grouped = (fp) => String(fp ?? '').replace(/(.{4})(?=.)/g, '$1 ');

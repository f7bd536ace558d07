// What may be sent as a picture, and how a browser makes it small enough.
// The codec is handed in: a canvas in the page, a stand-in in tests.
export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;
export const REDUCE_BYTES = 2 * 1024 * 1024;
export const MAX_SIDE = 2560;
export const JPEG_QUALITY = 0.9;

export const acceptedType = (type) => IMAGE_TYPES.includes(type);

// The size that fits max on the longer side, never larger than the picture.
export function fitted(width, height, max = MAX_SIDE) {
  const scale = Math.min(1, max / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The type a reduced picture is encoded as.
export const reducedType = (type) => (type === 'image/png' ? 'image/png' : 'image/jpeg');

// Whether a browser draws the picture again before sending it.
export const needsReduction = ({ type, size, width, height }) =>
  type !== 'image/gif' && (Math.max(width, height) > MAX_SIDE || size > REDUCE_BYTES);

// The first refusal for sending at all: a dictionary key or null.
export function refusal({ secured, mayImages, type }) {
  if (!secured || !mayImages) return 'refuse_images';
  if (!acceptedType(type)) return 'imageType';
  return null;
}

// file: a Blob with its type; codec { size(blob) -> {width, height},
// draw(blob, width, height, type, quality) -> Blob }.
// Gives { file } ready to send, or { error: key }.
export async function prepareImage(file, { browser, pasted = false, codec }) {
  if (!acceptedType(file.type)) return { error: 'imageType' };
  let out = file;
  if (browser) {
    if (pasted && out.size > MAX_IMAGE_BYTES) {
      const { width, height } = await codec.size(out);
      const fit = fitted(width, height);
      out = await codec.draw(out, fit.width, fit.height, 'image/png');
    }
    const { width, height } = await codec.size(out);
    if (needsReduction({ type: out.type, size: out.size, width, height })) {
      const fit = fitted(width, height);
      const type = reducedType(out.type);
      out = await codec.draw(out, fit.width, fit.height, type, type === 'image/jpeg' ? JPEG_QUALITY : undefined);
    }
  }
  if (out.size > MAX_IMAGE_BYTES) return { error: 'imageTooLarge' };
  return { file: out };
}

// The Base64 part of a data address.
export const base64Of = (dataUrl) => String(dataUrl ?? '').replace(/^data:[^,]*,/, '');

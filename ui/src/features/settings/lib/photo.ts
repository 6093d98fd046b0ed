// The profile photo: checked, then drawn into a small square so that what is
// kept is the page's own encoding, small enough for local storage.

export const MAX_PHOTO_BYTES = 5 * 1024 * 1024;
export const PHOTO_SIZE = 256;

export const PHOTO_TOO_LARGE = 'Image must be less than 5MB';
export const PHOTO_NOT_IMAGE = 'Please choose an image file';

// The refusal text for a chosen file, or null when it may be read.
export function photoProblem(file: { size: number; type: string }): string | null {
  if (file.size > MAX_PHOTO_BYTES) return PHOTO_TOO_LARGE;
  if (!file.type.startsWith('image/')) return PHOTO_NOT_IMAGE;
  return null;
}

// A centred square crop of the image as a JPEG data address; rejects when the
// file does not decode as an image.
export async function encodePhoto(file: Blob): Promise<string> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new Error(PHOTO_NOT_IMAGE);
  }
  const side = Math.min(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = PHOTO_SIZE;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error(PHOTO_NOT_IMAGE);
  ctx.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, PHOTO_SIZE, PHOTO_SIZE);
  bitmap.close();
  return canvas.toDataURL('image/jpeg', 0.85);
}

export function dataUrlBytes(url: string): Uint8Array {
  const binary = atob(url.slice(url.indexOf(',') + 1));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

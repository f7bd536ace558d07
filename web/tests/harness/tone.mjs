import fs from 'node:fs';

// A 48 kHz mono WAV of a 440 Hz tone, Chromium's fake microphone. The tone
// comes in syllables with pauses between them, as a voice does: a steady
// tone is what the noise suppressor learns as noise, and within a few
// seconds it pulls it down by 30 dB.
export function toneWav(file, seconds = 2) {
  const rate = 48000;
  const n = rate * seconds;
  const syllable = rate / 4;
  const sound = Math.round(syllable * 0.6);
  const edge = rate / 100;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n * 2, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * 2, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36);
  b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const at = i % syllable;
    const fade = at < sound ? Math.min(1, at / edge, (sound - at) / edge) : 0;
    const gain = 0.5 - 0.5 * Math.cos(Math.PI * fade);
    b.writeInt16LE(Math.round(12000 * gain * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  }
  fs.writeFileSync(file, b);
}

// Recording embeds in a note's text, and how a play position reads.

const AUDIO_EMBED = /^!\[\[([^\]|#]+\.(?:ogg|opus))\]\](?:\s+\^[A-Za-z0-9-]+)?\s*$/i;

// The recording a line embeds ("![[assets/voice-….ogg]]", a block anchor allowed after it), or null.
export function audioEmbedTarget(lineText) {
  const match = AUDIO_EMBED.exec(lineText);
  return match ? match[1] : null;
}

// 83,500 ms → "1:23"; an hour or more → "1:02:03".
export function clock(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

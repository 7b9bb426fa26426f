// Reading replies aloud: one reply at a time through the page's one <audio>.
// The service makes the whole MP3 before it answers, so a reply shows a
// spinner until its audio arrives.
import { api } from './api.js';
import { state, update } from './store.js';
import { toast } from './ui.js';

let player;
let pending = null;   // AbortController of the audio request under way
let objectUrl = null;

function release() {
  if (objectUrl) URL.revokeObjectURL(objectUrl);
  objectUrl = null;
}

export function initSpeech() {
  player = document.getElementById('player');
  player.addEventListener('ended', () => update((s) => { s.speech.playingKey = null; }));
  player.addEventListener('error', () => {
    if (!state.speech.playingKey) return;
    update((s) => { s.speech.playingKey = null; });
    toast('音频无法播放');
  });
}

export function stopSpeech() {
  if (pending) pending.abort();
  pending = null;
  if (player && !player.paused) player.pause();
  if (state.speech.loadingKey !== null || state.speech.playingKey !== null) {
    update((s) => { s.speech.loadingKey = null; s.speech.playingKey = null; });
  }
}

export function isSpeaking(key) {
  return state.speech.loadingKey === key || state.speech.playingKey === key;
}

export async function speak(key, text, emotion) {
  stopSpeech();
  const controller = new AbortController();
  pending = controller;
  update((s) => { s.speech.loadingKey = key; });
  let blob;
  try {
    blob = await api.tts(text, emotion, controller.signal);
  } catch (e) {
    if (controller.signal.aborted) return;
    pending = null;
    update((s) => { s.speech.loadingKey = null; });
    toast(`朗读失败（${e.status ?? '?'}）：${e.detail ?? e.message}`);
    return;
  }
  if (controller.signal.aborted) return;
  pending = null;
  release();
  objectUrl = URL.createObjectURL(blob);
  player.src = objectUrl;
  update((s) => { s.speech.loadingKey = null; s.speech.playingKey = key; });
  try {
    await player.play();
  } catch (e) {
    if (state.speech.playingKey !== key) return;  // stopped meanwhile
    update((s) => { s.speech.playingKey = null; });
    toast(`无法播放音频：${e.message}`);
  }
}

export function toggleSpeech(key, text, emotion) {
  if (isSpeaking(key)) stopSpeech();
  else speak(key, text, emotion);
}

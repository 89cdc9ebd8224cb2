'use strict';

// A one-line progress report on a terminal: files (or other things) done of the total, the rate, and
// the time left. It
// redraws on a timer rather than per file, so a fast run costs the terminal at most ten writes a second.
const REDRAW_MS = 100;

function formatDuration(seconds) {
  if (!Number.isFinite(seconds)) return '--:--';
  const whole = Math.ceil(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

function progressText(done, total, elapsedSeconds, unit) {
  const rate = elapsedSeconds > 0 ? done / elapsedSeconds : 0;
  const left = rate > 0 ? (total - done) / rate : Infinity;
  const rateText = rate >= 100 ? rate.toFixed(0) : rate.toFixed(1);
  return `${done}/${total} ${unit}, ${rateText} ${unit}/s, ${formatDuration(left)} left`;
}

class ProgressLine {
  // `stream` is a TTY write stream; `unit` names what is counted, in the plural.
  constructor(stream, total, unit = 'files') {
    this.stream = stream;
    this.total = total;
    this.unit = unit;
    this.done = 0;
    this.started = performance.now();
    this.shown = false;
    this.timer = setInterval(() => this.draw(), REDRAW_MS);
    this.timer.unref();
  }

  advance() {
    this.done++;
  }

  draw() {
    const elapsed = (performance.now() - this.started) / 1000;
    const width = Math.max(10, (this.stream.columns || 80) - 1);
    this.stream.write(`\r${progressText(this.done, this.total, elapsed, this.unit).slice(0, width)}\x1b[K`);
    this.shown = true;
  }

  // Takes the line away so that a message can be printed in its place.
  clear() {
    if (this.shown) this.stream.write('\r\x1b[K');
    this.shown = false;
  }

  stop() {
    clearInterval(this.timer);
    this.clear();
  }
}

module.exports = { ProgressLine };

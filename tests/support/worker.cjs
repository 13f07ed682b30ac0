// Stand-in renderer worker for tests: speaks the program's worker protocol
// and renders a real test-pattern video with FFmpeg.
//
//   node worker.cjs '{"binariesDirectory":…,"browserExecutable":…,"compositionDirectory":…}'
//   stdin  {"job":{…},"type":"start"}\n, later perhaps {"type":"cancel"}\n
//   stdout progress / done / cancelled / error lines
//
// The snapshot's member "standInWorker" (tests only) picks a behaviour:
//   mode      "render" (default), "silent-exit", "oversized-line", "bad-ack",
//             "ignore-cancel", "error-event", "hang", "grandchild" (leaves a
//             process in a session of its own holding stdout and stderr,
//             then exits once holdUntil exists)
//   stay      after its last word ("done", "error", the oversized line) the
//             worker stays; after the oversized line it keeps writing and
//             ignores the failures
//   stderr    text written to standard error before the mode acts
//   record    a file that receives {"argv","env","startLine","pid","grandchild"}
//   lineBytes length of the oversized line
//   holdUntil a file whose existence lets rendering go on after the first
//             progress report (render mode)
//   timingFile receives the microseconds FFmpeg took to render (render mode)
// A file "standin-burst" in the working folder holding a byte count makes the
// worker write that much to stdout and stderr before it reads its input, and a
// file "standin-noread" makes it never read its input.
'use strict';

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const config = JSON.parse(process.argv[2] || '{}');
let ffmpeg = null;
let cancelled = false;
let mode = 'render';
let outputPath = null;

function emit(obj) {
  fs.writeSync(1, JSON.stringify(obj) + '\n');
}

function writeAll(fd, text) {
  const buf = Buffer.from(text);
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(fd, buf, off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}

function burst(bytes) {
  // Lines a reader has to skip, but each under the line limit.
  const line = 'x'.repeat(1023) + '\n';
  let left = bytes;
  while (left > 0) {
    const piece = line.slice(0, Math.min(left, line.length));
    writeAll(1, piece);
    writeAll(2, piece);
    left -= piece.length;
  }
}

function readLines(onLine) {
  // Chunks are kept in a list until a line feed arrives, so a long line costs
  // one copy, not one per chunk.
  let parts = [];
  process.stdin.on('data', (chunk) => {
    let start = 0;
    let nl;
    while ((nl = chunk.indexOf(10, start)) >= 0) {
      parts.push(chunk.subarray(start, nl));
      const line = Buffer.concat(parts).toString('utf8');
      parts = [];
      start = nl + 1;
      onLine(line);
    }
    if (start < chunk.length) parts.push(chunk.subarray(start));
  });
  process.stdin.on('end', () => onLine(null));
}

function record(file, extra) {
  if (!file) return;
  const env = Object.assign({}, process.env);
  fs.writeFileSync(file + '.tmp', JSON.stringify(Object.assign({ argv: process.argv.slice(1), env }, extra)));
  fs.renameSync(file + '.tmp', file);
}

function render(job, test) {
  const props = job.inputProps || {};
  const opts = job.options || {};
  const width = opts.width || props.width || 320;
  const height = opts.height || props.height || 240;
  const sourceFps = Number.isInteger(props.fps) && props.fps > 0 ? props.fps : 0;
  const fps = opts.fps || sourceFps || 30;
  const duration = props.durationInFrames;
  // The frames of the output: the timeline's, or as many at the new rate.
  const frames = opts.fps && sourceFps ? Math.floor((duration * opts.fps) / sourceFps) : duration;
  const total = frames;
  emit({ type: 'progress', stage: 'rendering', progress: 0.05, renderedFrames: 0, encodedFrames: 0,
         totalFrames: total });
  if (test.holdUntil && !fs.existsSync(test.holdUntil)) {
    setTimeout(() => render2(job, test, { width, height, fps, frames, total }), 20);
    return;
  }
  render2(job, test, { width, height, fps, frames, total });
}

function render2(job, test, r) {
  if (cancelled) return;
  if (test.holdUntil && !fs.existsSync(test.holdUntil)) {
    setTimeout(() => render2(job, test, r), 20);
    return;
  }
  const { width, height, fps, frames, total } = r;
  const args = [
    '-hide_banner', '-nostdin', '-n', '-loglevel', 'error',
    '-f', 'lavfi', '-i', `testsrc=size=${width}x${height}:rate=${fps}`,
    '-frames:v', String(frames), '-c:v', job.encoder, '-pix_fmt', 'yuv420p',
    '-progress', 'pipe:1', '-nostats', job.outputPath,
  ];
  const started = process.hrtime.bigint();
  ffmpeg = spawn(path.join(config.binariesDirectory, 'ffmpeg'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  let lastFrame = -1;
  ffmpeg.stderr.on('data', (d) => { if (err.length < 4000) err += d.toString(); });
  let buf = '';
  ffmpeg.stdout.on('data', (d) => {
    buf += d.toString();
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const m = /^frame=(\d+)/.exec(line);
      if (m && !cancelled) {
        const done = Math.min(frames, Number(m[1]));
        if (done === lastFrame) continue;
        lastFrame = done;
        emit({ type: 'progress', stage: 'rendering', progress: done / frames, renderedFrames: done,
               encodedFrames: done, totalFrames: total });
      }
    }
  });
  ffmpeg.on('close', (code) => {
    const renderNs = process.hrtime.bigint() - started;
    ffmpeg = null;
    if (cancelled) return finishCancel();
    if (code !== 0) {
      process.stderr.write(err);
      emit({ type: 'error', message: 'FFmpeg failed: ' + err.trim().slice(0, 500) });
      process.exit(1);
    }
    emit({ type: 'progress', stage: 'validating', progress: 0.95, renderedFrames: total, encodedFrames: total,
           totalFrames: total });
    const size = fs.statSync(job.outputPath).size;
    // The stand-in's own rendering time, for the benchmark's overhead figure.
    if (test.timingFile) fs.writeFileSync(test.timingFile, String(Number(renderNs / 1000n)));
    const ack = { type: 'done', outputPath: job.outputPath, size: mode === 'bad-ack' ? size + 1 : size,
                  frames: total, width, height, fps };
    emit(ack);
    if (test.stay) return stay(false);
    process.exit(0);
  });
}

// Lives on after its last word; `writing` keeps writing to a stdout that the
// program may have closed, ignoring every failure.
function stay(writing) {
  setInterval(() => {
    if (!writing) return;
    try { fs.writeSync(1, '{"type":"progress"}\n'); } catch (e) { /* ignored on purpose */ }
  }, 10);
}

function finishCancel() {
  if (outputPath) {
    try { fs.unlinkSync(outputPath); } catch (e) { /* never created */ }
  }
  emit({ type: 'cancelled' });
  process.exit(0);
}

function onCancel() {
  if (mode === 'ignore-cancel' || cancelled) return;
  cancelled = true;
  if (ffmpeg) ffmpeg.kill('SIGKILL');
  else finishCancel();
}

function exitWhen(file) {
  if (!file || fs.existsSync(file)) process.exit(0);
  setTimeout(() => exitWhen(file), 20);
}

function start(line) {
  const msg = JSON.parse(line);
  const job = msg.job;
  outputPath = job.outputPath;
  const test = (job.inputProps && job.inputProps.standInWorker) || {};
  mode = test.mode || 'render';
  let grandchild = null;
  if (mode === 'ignore-cancel') {
    process.on('SIGTERM', () => {});
    grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  } else if (mode === 'grandchild') {
    // detached: setsid(), out of the worker's process group and session.
    grandchild = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'],
                       { stdio: ['ignore', 'inherit', 'inherit'], detached: true });
  }
  const assetsPresent = (job.assets || []).every((a) => fs.existsSync(a.path));
  record(test.record, { startLine: line, pid: process.pid, grandchild: grandchild ? grandchild.pid : null,
                        assetsPresent });
  if (test.stderr) writeAll(2, test.stderr);
  switch (mode) {
    case 'silent-exit':
      process.exit(0);
    case 'oversized-line':
      try {
        writeAll(1, '{"type":"error","message":"' + 'a'.repeat((test.lineBytes || 40000) - 30) + '"}\n');
      } catch (e) {
        if (!test.stay) throw e;
      }
      if (test.stay) return stay(true);
      process.exit(0);
    case 'error-event':
      emit({ type: 'error', message: test.message || 'stand-in failure' });
      if (test.stay) return stay(false);
      process.exit(0);
    case 'grandchild':
      return exitWhen(test.holdUntil);
    case 'ignore-cancel':
    case 'hang': {
      const total = job.inputProps.durationInFrames;
      emit({ type: 'progress', stage: 'rendering', progress: 0.1, renderedFrames: 0, encodedFrames: 0,
             totalFrames: total });
      setInterval(() => {}, 1000);
      return;
    }
    default:
      render(job, test);
  }
}

let started = false;
function onLine(line) {
  if (line === null) {
    // The program closed our input: nothing more will come.
    if (!started) process.exit(3);
    return;
  }
  if (!started) {
    started = true;
    return start(line);
  }
  let msg;
  try { msg = JSON.parse(line); } catch (e) { return; }
  if (msg.type === 'cancel') onCancel();
}

// A burst before the start line is read cannot come from the start line: a
// file "standin-burst" in the runtime folder (our working folder) asks for it.
let burstBytes = 0;
try { burstBytes = Number(fs.readFileSync('standin-burst', 'utf8')); } catch (e) { /* none */ }
if (burstBytes > 0) burst(burstBytes);
// "standin-noread" makes a worker that never reads its input at all.
// Its content, when any, names a file that receives the worker's record.
if (fs.existsSync('standin-noread')) {
  const file = fs.readFileSync('standin-noread', 'utf8').trim();
  if (file) record(file, { pid: process.pid });
  setInterval(() => {}, 1000);
} else {
  readLines(onLine);
}

'use strict';
// A process below the stand-in runtime that sleeps until it is signalled:
// `node descendant.js <levels> <ignore TERM: 0|1> [events file]`. With more than
// one level it starts the next one below itself, so tests get a chain of the
// depth they ask for. Each level records itself when an events file is given.

const childProcess = require('child_process');
const fs = require('fs');

const [levelsText, ignoreTerm, eventsFile] = process.argv.slice(2);
const levels = Number(levelsText) || 1;
process.title = 'stagora-standin-descendant';
if (ignoreTerm === '1') process.on('SIGTERM', () => {});

let childPid = null;
if (levels > 1) {
  const child = childProcess.spawn(process.execPath, [__filename, String(levels - 1), ignoreTerm, eventsFile || ''], {
    stdio: 'ignore',
  });
  child.unref();
  childPid = child.pid;
}
if (eventsFile) {
  const line = JSON.stringify({
    time: new Date().toISOString(),
    pid: process.pid,
    event: 'descendant_started',
    ppid: process.ppid,
    levelsBelow: levels - 1,
    childPid,
    ignoresSigterm: ignoreTerm === '1',
  });
  fs.appendFileSync(eventsFile, line + '\n', { mode: 0o600 });
}
setInterval(() => {}, 1 << 30);

'use strict';

// The `glimmark` command: the command line read into a configuration (options.js), and the command
// it names run over it (commands/). Hashes run on the library's own pool, which `--jobs` sizes
// (Session.loadEngine). A run loads only what its command needs, since a start-up of the command
// is paid on every call of it from a script.

const { UsageError, parseCommandLine } = require('./options.js');
const { Session } = require('./session.js');

// Each command's module, loaded only for the command that runs.
const COMMANDS = {
  hash: () => require('./commands/hash.js').hash,
  compare: () => require('./commands/compare.js').compare,
  similar: () => require('./commands/similar.js').similar,
  cache: () => require('./commands/cache.js').cache,
  catalogue: () => require('./commands/catalogue.js').catalogue,
};

// Runs the command `argv` names; resolves with the exit status.
async function run(argv, session) {
  try {
    const config = parseCommandLine(argv, session.env);
    if (config.command === 'usage') {
      session.stderr.write(require('./help.js').HELP.main);
      return 2;
    }
    if (config.command === 'help') {
      session.stdout.write(require('./help.js').HELP[config.topic]);
      return 0;
    }
    if (config.command === 'version') {
      session.stdout.write(`glimmark ${require('../package.json').version} (engine ${require('../lib/engine.js').engineVersion})\n`);
      return 0;
    }
    return await COMMANDS[config.command]()(config, session);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    session.warn(error.message);
    return 2;
  }
}

async function main(argv = process.argv.slice(2)) {
  process.stdout.on('error', (error) => {
    // A reader that stops early (`| head`) is not a failure worth a stack trace.
    if (error.code === 'EPIPE') process.exit(process.exitCode || 0);
    throw error;
  });
  const session = new Session({ stdout: process.stdout, stderr: process.stderr, env: process.env });
  process.exitCode = await run(argv, session);
}

module.exports = { main, run };

'use strict';
// Asks the components socket the way the runtime server does and prints the
// answer: `node components-client.js <socket> <nonce> [--raw]`. With --raw the
// answer's bytes go to standard output unchanged; otherwise a JSON summary with
// status, reason, headers (in order) and the body. Exits 0 on any answer and 1
// when the socket gave none.

const { requestComponents } = require('./server/components.js');

const [socketPath, nonce, flag] = process.argv.slice(2);
if (!socketPath || nonce === undefined) {
  process.stderr.write('usage: components-client.js <socket> <nonce> [--raw]\n');
  process.exit(2);
}
requestComponents(socketPath, nonce)
  .then((answer) => {
    if (flag === '--raw') {
      process.stdout.write(answer.raw);
    } else {
      const body = answer.json !== null ? answer.json : answer.body.toString('utf8');
      process.stdout.write(JSON.stringify({ status: answer.status, reason: answer.reason, headers: answer.headers, body }) + '\n');
    }
  })
  .catch((error) => {
    process.stderr.write(`components-client: ${error.message}\n`);
    process.exit(1);
  });

// Loads xdiag-dump --json records (NDJSON, one file or several) into DuckDB and answers the two questions a fleet
// engineer asks first: which channels are loudest on each host, and where each host lost records.
// Usage: node fleet_queries.cjs RECORDS.ndjson...
// The DuckDB package is found where scripts/setup --analytics installs it ($XDIAG_ANALYTICS_DIR, else
// build-analytics/ in the source tree). Prints one JSON object per result row, tagged with its query.
'use strict';
const path = require('path');
const { createRequire } = require('module');

const where = process.env.XDIAG_ANALYTICS_DIR || path.join(__dirname, '..', '..', 'build-analytics');
const { DuckDBInstance } = createRequire(path.join(where, 'node_modules', 'x.js'))('@duckdb/node-api');

// Every record kind in one table: read_json unions the members of all objects, missing ones are null.
const load = (files) => `
  CREATE TABLE records AS
  SELECT * FROM read_json([${files.map((f) => `'${f.replace(/'/g, "''")}'`).join(', ')}],
                          format = 'newline_delimited', union_by_name = true, sample_size = -1)`;

// Records per channel and host, the three loudest of each host; the library's own records left out.
const loudest = `
  SELECT host, channelName AS channel, count(*) AS records
  FROM records
  WHERE kind NOT IN ('time-sync', 'anchor', 'name')
  GROUP BY host, channelName
  QUALIFY row_number() OVER (PARTITION BY host ORDER BY count(*) DESC, channelName) <= 3
  ORDER BY host, records DESC, channel`;

// A time-sync record with a loss numbers the record after the gap; the record before it ends the time before.
const lost = `
  SELECT host, sequence - lost AS firstLost, sequence - 1 AS lastLost, lost, after, before
  FROM (SELECT host, kind, sequence, lost, time AS before,
               lag(time) OVER (PARTITION BY host ORDER BY ticks, "offset") AS after
        FROM records)
  WHERE kind = 'time-sync' AND lost > 0
  ORDER BY host, firstLost`;

async function main(files) {
  const instance = await DuckDBInstance.create(':memory:');
  const connection = await instance.connect();
  await connection.run(load(files));
  for (const [name, sql] of [['loudest', loudest], ['lost', lost]]) {
    const rows = (await connection.runAndReadAll(sql)).getRowObjectsJS();
    for (const row of rows) {
      // Counts and sequence numbers come as 64-bit integers; they fit a JSON number exactly.
      const plain = Object.fromEntries(
        Object.entries(row).map(([key, value]) => [key, typeof value === 'bigint' ? Number(value) : value]));
      process.stdout.write(JSON.stringify({ query: name, ...plain }) + '\n');
    }
  }
}

if (process.argv.length < 3) {
  process.stderr.write('usage: node fleet_queries.cjs RECORDS.ndjson...\n');
  process.exit(2);
}
main(process.argv.slice(2)).catch((error) => {
  process.stderr.write(`fleet_queries: ${error.message}\n`);
  process.exit(1);
});

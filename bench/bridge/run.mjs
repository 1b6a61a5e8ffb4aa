// Bridge cost against raw same-origin fetches of the same bytes, measured in
// one run inside the real host: small invokes, and 5 MB / 50 MB each way.
import { startHost } from '../../web/e2e/webdriver.mjs'

const host = await startHost()
try {
  await host.waitFor(() => host.exec('return !!window.__PONDLE_TEST__'), { what: 'the test bridge' })
  const result = await host.execAsync(`
    const done = arguments[arguments.length - 1];
    const { invoke } = window.__PONDLE_TEST__;
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    async function time(fn, reps) {
      const xs = [];
      for (let i = 0; i < reps; i++) { const t = performance.now(); await fn(); xs.push(performance.now() - t); }
      return median(xs);
    }
    (async () => {
      const out = {};
      const small = async () => { for (let i = 0; i < 1000; i++) await invoke('plugin:app|version'); };
      const smallRaw = async () => { for (let i = 0; i < 1000; i++) await (await fetch('/__pondle__/test/bytes/8')).arrayBuffer(); };
      out['1000 small invokes'] = [await time(small, 3), await time(smallRaw, 3)];
      for (const mb of [5, 50]) {
        const n = mb * 1000 * 1000;
        const data = new Uint8Array(n).fill(3);
        const reps = mb === 5 ? 7 : 3;
        const up = () => invoke('plugin:test|sink', { data }).then((len) => { if (len !== n) throw new Error('lost bytes: ' + len); });
        const upRaw = () => fetch('/__pondle__/test/sink', { method: 'POST', body: data }).then((r) => r.text());
        const down = () => invoke('plugin:test|bytes', { n }).then((b) => { if (b.length !== n) throw new Error('lost bytes'); });
        const downRaw = () => fetch('/__pondle__/test/bytes/' + n).then((r) => r.arrayBuffer());
        out[mb + ' MB page to host'] = [await time(up, reps), await time(upRaw, reps)];
        out[mb + ' MB host to page'] = [await time(down, reps), await time(downRaw, reps)];
      }
      return out;
    })().then(done, (e) => done({ error: String(e) }));
  `)
  if (result.error) throw new Error(result.error)
  console.log('bridge benchmark (median ms: invoke vs raw same-origin fetch)')
  for (const [name, [invoke, raw]] of Object.entries(result)) {
    console.log(`${name.padEnd(22)} invoke ${invoke.toFixed(1).padStart(8)} ms   raw ${raw.toFixed(1).padStart(8)} ms   ratio ${(invoke / raw).toFixed(2)}x`)
  }
  const worst = Math.max(result['50 MB page to host'][0] / result['50 MB page to host'][1], result['50 MB host to page'][0] / result['50 MB host to page'][1])
  console.log(`50 MB target (at most 2x the raw fetch): ${worst <= 2 ? 'met' : 'missed'} (${worst.toFixed(2)}x)`)
} finally {
  await host.close()
}

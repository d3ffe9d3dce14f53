// base_domain agrees with tldts (public suffix list, private section on) for
// hosts under every built-in two-level suffix and under common top-level domains.
import { execFileSync } from 'node:child_process';
import { getDomain } from 'tldts';

const xcheck = process.argv[2];
const suffixes = [
  'ac.uk', 'co.uk', 'gov.uk', 'ltd.uk', 'me.uk', 'net.uk', 'org.uk', 'plc.uk',
  'com.au', 'edu.au', 'gov.au', 'id.au', 'net.au', 'org.au',
  'ac.jp', 'co.jp', 'go.jp', 'ne.jp', 'or.jp',
  'ac.nz', 'co.nz', 'govt.nz', 'net.nz', 'org.nz',
  'com.br', 'gov.br', 'net.br', 'org.br', 'co.za', 'gov.za', 'org.za',
  'ac.in', 'co.in', 'gov.in', 'net.in', 'org.in',
  'blogspot.com', 'firebaseapp.com', 'github.io', 'gitlab.io', 'herokuapp.com',
  'netlify.app', 'pages.dev', 'vercel.app', 'web.app',
  'com', 'org', 'net', 'io', 'de', 'fr', 'app', 'dev', 'uk', 'jp', 'au',
];
const hosts = [];
for (const s of suffixes) {
  hosts.push(`example.${s}`, `www.example.${s}`, `a.b.c.example.${s}`, `login-7.my-site.${s}`);
}
const out = execFileSync(xcheck, ['base-domain'], { input: hosts.join('\n') + '\n' })
  .toString().split('\n');
let bad = 0;
hosts.forEach((h, i) => {
  const want = getDomain(h, { allowPrivateDomains: true });
  if (out[i] !== want) {
    console.error(`${h}: ours ${out[i]}, tldts ${want}`);
    bad++;
  }
});
console.log(`${hosts.length} hosts checked, ${bad} differ`);
process.exit(bad ? 1 : 0);

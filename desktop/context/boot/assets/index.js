// The boot page: the product's mark and one status line. It hands the window
// to the console's dashboard as soon as the web view reports a connection and
// otherwise offers to try again.

// Stamped by the page build.
const BUILD = __BUILD_RECORD__;
const SITE = __SITE_HOST__;
const MARK = __MARK_PATHS__;

const DASHBOARD = `https://${SITE}/app/dashboard`;
const SVG_NS = 'http://www.w3.org/2000/svg';

function record(r) {
  const ok = r !== null && typeof r === 'object';
  return {
    version: ok && typeof r.version === 'string' ? r.version : '',
    sha: ok && typeof r.sha === 'string' ? r.sha : '',
    dirty: ok && r.dirty === true,
    builtAt: ok && typeof r.builtAt === 'string' ? r.builtAt : '',
  };
}

export function buildLine(r) {
  const b = record(r);
  const version = b.version || '?';
  if (!b.sha) return `${version} \u00b7 unknown build`;
  return `${version} \u00b7 ${b.sha}` + (b.dirty ? ' modified' : '');
}

export function buildTooltip(r) {
  const b = record(r);
  let tip = 'Zorvan ' + buildLine(b);
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(b.builtAt)) {
    tip += `, built ${b.builtAt.slice(0, 10)} ${b.builtAt.slice(11, 16)} UTC`;
  }
  if (b.sha && b.dirty) tip += ', from a tree with uncommitted changes';
  return tip;
}

function mark() {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '265 140 470 470');
  svg.setAttribute('class', 'mark');
  svg.setAttribute('fill', 'currentColor');
  svg.setAttribute('aria-hidden', 'true');
  for (const p of MARK) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', p.d);
    if (p.opacity !== 1) path.setAttribute('fill-opacity', String(p.opacity));
    svg.append(path);
  }
  return svg;
}

function show(root, state) {
  const main = document.createElement('main');
  main.className = 'boot';
  main.append(mark());

  const line = document.createElement('p');
  line.className = 'line';
  line.textContent =
    state === 'opening'
      ? 'Opening your console\u2026'
      : `Zorvan could not reach ${SITE}. Check your connection.`;
  main.append(line);

  let retry = null;
  if (state === 'offline') {
    retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'retry';
    retry.textContent = 'Try again';
    main.append(retry);
  }

  const build = document.createElement('p');
  build.className = 'build';
  build.textContent = buildLine(BUILD);
  build.title = buildTooltip(BUILD);
  main.append(build);

  root.replaceChildren(main);
  if (retry) retry.addEventListener('click', () => check(root));
}

function check(root) {
  if (!navigator.onLine) {
    show(root, 'offline');
    return;
  }
  show(root, 'opening');
  location.replace(DASHBOARD);
}

const root = document.getElementById('root');
if (!root) throw new Error('no #root');
window.addEventListener('online', () => check(root));
check(root);

'use strict';
// The site page: every line and meter, refreshed from /api/site.

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    e.append(typeof c === 'string' || typeof c === 'number' ? String(c) : c);
  }
  return e;
}

function fmt(v, digits) {
  if (v === null || v === undefined) return '–';
  if (typeof v !== 'number') return String(v);
  return v.toFixed(digits);
}

function since(iso) {
  if (!iso) return 'no round yet';
  const t = new Date(iso);
  const s = Math.max(0, Math.round((Date.now() - t.getTime()) / 1000));
  const ago = s < 60 ? s + ' s ago' : s < 3600 ? Math.round(s / 60) + ' min ago' : Math.round(s / 3600) + ' h ago';
  return 'last round ' + t.toLocaleTimeString() + ' (' + ago + ')';
}

function figures(f) {
  const item = (label, n, bad) => el('span', bad && n > 0 ? { class: 'bad' } : {}, label + ' ', el('b', {}, String(n)));
  return el('div', { class: 'figures' },
    item('requests', f.requests), item('retries', f.retries, true), item('timeouts', f.timeouts, true), item('CRC', f.crc, true),
    item('exceptions', f.exceptions, true), item('wrong length', f.wrong_length, true),
    el('span', {}, 'round ', el('b', {}, f.round_ms === null ? '–' : fmt(f.round_ms, 0) + ' ms')));
}

// How well the meter answers, beside whether it does; nothing before its first round.
function health(d) {
  if (d.health === 'unknown') return null;
  return el('span', { class: 'badge ' + d.health, title: d.health_reason }, d.health);
}

function meter(d) {
  const m = d.main;
  const row = (label, values, digits, unit) => el('tr', {}, el('th', {}, label),
    ...values.map((v) => el('td', {}, fmt(v, digits))), el('td', { class: 'unit' }, unit));
  const one = (label, v, digits, unit) => el('tr', {}, el('th', {}, label),
    el('td', { colspan: '3' }, fmt(v, digits)), el('td', { class: 'unit' }, unit));
  const alarms = d.active_alarms.length
    ? el('div', { class: 'alarms' }, ...d.active_alarms.map((a) => el('span', { class: 'alarm' }, el('span', { class: 'lamp on' }), a)))
    : el('div', { class: 'alarms' }, d.document_version > 0
      ? el('span', { class: 'none' }, 'no active alarms') : el('span', { class: 'sub' }, 'no data yet'));
  const stale = d.online !== 'online' && d.document_version > 0;
  return el('article', { class: stale ? 'card meter stale' : 'card meter', 'data-id': d.data_id },
    el('h3', {}, el('a', { href: '/device/' + d.data_id }, 'data id ' + d.data_id),
      el('span', { class: 'sub' }, 'slave ' + d.slave), el('span', { class: 'badge ' + d.online }, d.online),
      health(d)),
    el('div', { class: 'when' }, since(d.last_round) + (stale ? ' · values of that round' : '')),
    d.health === 'degraded' ? el('div', { class: 'health-reason' }, d.health_reason) : null,
    d.document_error ? el('div', { class: 'error' }, d.document_error) : null,
    el('table', { class: 'values' },
      el('tr', { class: 'cols' }, el('th', {}, ''), el('th', {}, 'A'), el('th', {}, 'B'), el('th', {}, 'C'), el('th', {}, '')),
      row('voltage', m.voltage, 1, 'V'), row('current', m.current, 1, 'A'),
      one('frequency', m.frequency, 2, 'Hz'), one('total power', m.active_power, 2, 'kW'),
      one('total energy', m.active_energy, 0, 'kWh')),
    alarms, figures(d.figures));
}

function render(site) {
  if (site.site) {
    document.title = 'korvane · ' + site.site;
    document.getElementById('sub').textContent = site.site;
  }
  const root = document.getElementById('site');
  const lines = site.lines.slice();
  const named = new Set(lines.map((l) => l.name));
  if (site.devices.some((d) => !named.has(d.line))) lines.push({ name: null, port: '' });
  root.replaceChildren(...lines.map((line) => {
    const devices = site.devices.filter((d) => line.name === null ? !named.has(d.line) : d.line === line.name);
    return el('section', { class: 'line' },
      el('h2', {}, line.name === null ? 'other devices' : line.name, el('span', { class: 'port' }, line.port, line.kind && line.kind !== 'serial' ? ' (' + line.kind + ')' : '')),
      el('div', { class: 'meters' }, ...devices.map(meter)));
  }));
  const online = site.devices.filter((d) => d.online === 'online').length;
  const degraded = site.devices.filter((d) => d.health === 'degraded').length;
  const status = document.getElementById('status');
  status.className = 'status';
  status.textContent = online + ' of ' + site.devices.length + ' meters online' +
    (degraded ? ', ' + degraded + ' degraded' : '') + ' · updated ' + new Date().toLocaleTimeString();
}

async function tick() {
  let poll = 1000;
  try {
    const r = await fetch('/api/site', { cache: 'no-store' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const site = await r.json();
    poll = site.poll_ms || poll;
    render(site);
  } catch (e) {
    const status = document.getElementById('status');
    status.className = 'status stale';
    status.textContent = 'no answer from the runner (' + e.message + '), retrying';
  }
  setTimeout(tick, poll);
}

tick();

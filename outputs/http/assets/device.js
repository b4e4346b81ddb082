'use strict';
// The device page: every signal of the document, grouped by section in the
// order the device builds them; a new document is fetched when the device
// reports a new one, and values that changed since the one before are marked.

const dataId = location.pathname.split('/').pop();
let layout = null;
let shownVersion = -1;
let previous = null;
const cells = new Map();  // signal name -> {cell, value}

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

function shown(v) {
  if (typeof v !== 'number') return typeof v === 'string' ? v : JSON.stringify(v);
  if (Number.isInteger(v)) return String(v);
  return v.toFixed(Math.abs(v) >= 100 ? 2 : 3);
}

function build(doc) {
  const root = document.getElementById('sections');
  cells.clear();
  const seen = new Set(['AlertArray']);
  const sections = [];
  for (const s of layout) {
    const rows = s.signals.filter(([name]) => Object.prototype.hasOwnProperty.call(doc, name));
    rows.forEach(([name]) => seen.add(name));
    if (rows.length) sections.push({ title: s.title, rows });
  }
  // Members the layout does not know, in the document's own order.
  const other = Object.keys(doc).filter((k) => !seen.has(k)).map((k) => [k, '', 'text']);
  if (other.length) sections.push({ title: 'Other members', rows: other });
  root.replaceChildren(...sections.map((s) => {
    const harmonics = s.rows.length > 40;
    const grid = el('div', { class: 'grid' }, ...s.rows.map(([name, unit, kind]) => {
      const value = el('span', { class: 'v' });
      const cell = el('div', { class: 'cell', 'data-name': name, 'data-kind': kind },
        el('span', { class: 'n' }, name), value);
      cells.set(name, { cell, value, unit, kind });
      return cell;
    }));
    const d = el('details', { class: 'section' },
      el('summary', {}, s.title, el('span', { class: 'count' }, '(' + s.rows.length + ')')), grid);
    if (!harmonics) d.open = true;
    return d;
  }));
  applyFilter();
}

function update(doc) {
  let changed = 0;
  for (const [name, c] of cells) {
    const v = doc[name];
    const before = previous ? previous[name] : undefined;
    const isChanged = previous !== null && JSON.stringify(v) !== JSON.stringify(before);
    if (isChanged) changed++;
    c.cell.classList.toggle('changed', isChanged);
    c.value.title = typeof v === 'number' ? String(v) : '';
    if (c.kind === 'lamp') {
      const on = v === '告警';
      c.cell.classList.toggle('alarm-on', on);
      c.value.replaceChildren(el('span', { class: on ? 'lamp on' : 'lamp', title: String(v) }));
      c.value.dataset.state = on ? 'on' : 'off';
    } else if (c.kind === 'bit') {
      c.value.replaceChildren(el('span', { class: v === 1 ? 'bit on' : 'bit' }, shown(v)));
    } else {
      c.value.replaceChildren(shown(v), ...(c.unit ? [el('span', { class: 'u' }, c.unit)] : []));
    }
  }
  previous = doc;
  return changed;
}

function head(info, changed) {
  document.title = 'korvane · ' + info.data_id;
  document.getElementById('title').textContent = 'data id ' + info.data_id + ' · slave ' + info.slave + ' · ' + info.line +
    (info.line_kind && info.line_kind !== 'serial' ? ' (' + info.line_kind + ')' : '');
  const f = info.figures;
  const t = info.last_round ? new Date(info.last_round).toLocaleString() : 'no round yet';
  document.body.classList.toggle('stale', info.online !== 'online');
  const alarms = info.active_alarms;
  document.getElementById('head').replaceChildren(
    el('div', { class: 'row' },
      el('span', { class: 'badge ' + info.online }, info.online),
      ...(info.health === 'unknown' ? [] : [el('span', { class: 'badge ' + info.health, title: info.health_reason }, info.health)]),
      ...(info.health === 'degraded' ? [el('span', { class: 'health-reason' }, info.health_reason)] : []),
      el('span', {}, 'last round ' + t),
      el('span', {}, 'document #', el('b', { id: 'version' }, String(info.document_version))),
      el('span', {}, el('b', { id: 'changed' }, String(changed)), ' values changed'),
      el('span', { class: 'counts' }, 'requests ' + f.requests + ' · retries ' + f.retries + ' · timeouts ' + f.timeouts + ' · CRC ' + f.crc +
        ' · exceptions ' + f.exceptions + ' · wrong length ' + f.wrong_length +
        ' · round ' + (f.round_ms === null ? '–' : f.round_ms.toFixed(0) + ' ms'))),
    el('div', { class: 'alarms', id: 'active' }, ...(alarms.length
      ? alarms.map((a) => el('span', { class: 'alarm' }, el('span', { class: 'lamp on' }), a))
      : [el('span', { class: 'none' }, 'no active alarms')])),
    ...(info.document_error ? [el('div', { class: 'error' }, info.document_error)] : []));
}

function applyFilter() {
  const q = document.getElementById('filter').value.trim();
  for (const [name, c] of cells) c.cell.classList.toggle('hidden', q !== '' && !name.includes(q));
  if (q !== '') document.querySelectorAll('details.section').forEach((d) => { d.open = true; });
}

let lastChanged = 0;
async function tick() {
  let poll = 1000;
  const status = document.getElementById('status');
  try {
    if (layout === null) {
      const r = await fetch('/api/layout');
      layout = (await r.json()).map((s) => ({ title: s.title, signals: s.signals }));
    }
    const r = await fetch('/api/devices/' + dataId, { cache: 'no-store' });
    if (!r.ok) throw new Error('HTTP ' + r.status);
    const info = await r.json();
    poll = info.poll_ms || poll;
    if (info.document_version !== shownVersion && info.document_version > 0) {
      const d = await fetch('/api/devices/' + dataId + '/document', { cache: 'no-store' });
      if (d.ok) {
        const version = Number(d.headers.get('X-Document-Version'));
        const doc = JSON.parse(await d.text());
        if (cells.size === 0) build(doc);
        lastChanged = update(doc);
        shownVersion = version;
        document.body.dataset.version = String(version);
      }
    }
    head(info, lastChanged);
    status.className = 'status';
    status.textContent = 'updated ' + new Date().toLocaleTimeString();
  } catch (e) {
    status.className = 'status stale';
    status.textContent = 'no answer from the runner (' + e.message + '), retrying';
  }
  setTimeout(tick, poll);
}

document.getElementById('filter').addEventListener('input', applyFilter);
tick();

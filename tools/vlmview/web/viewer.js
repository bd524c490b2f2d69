// The viewer: keeps the view (zoom and the canvas position of the image's
// top-left corner), asks the server for the visible clip at the current
// display size and draws each bitmap at the placement the export reported.
'use strict';

const canvas = document.getElementById('canvas');
const context = canvas.getContext('2d');

const viewer = {
  files: [],
  file: null,          // the selected entry of files
  zoom: 1,             // canvas pixels per image pixel
  ox: 0, oy: 0,        // canvas position of the image's top-left corner
  shown: null,         // last bitmap: {bitmap, x, y, w, h} in image pixels
  last: null,          // figures of the last view response
  views: 0,            // view responses received
  inFlight: false,
  again: false,        // the view changed while a request was in flight
  state: 0,
};
window.vlmViewer = viewer;

const el = (id) => document.getElementById(id);

function resizeCanvas() {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  canvas.height = Math.max(1, Math.round(canvas.clientHeight * ratio));
}

function fit() {
  const f = viewer.file;
  if (!f) return;
  viewer.zoom = Math.min(canvas.width / f.width, canvas.height / f.height);
  viewer.ox = (canvas.width - f.width * viewer.zoom) / 2;
  viewer.oy = (canvas.height - f.height * viewer.zoom) / 2;
  changed();
}

function draw() {
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.fillStyle = '#5a5a5a';
  context.fillRect(0, 0, canvas.width, canvas.height);
  const s = viewer.shown;
  if (!s || !viewer.file || s.file !== viewer.file.id) return;
  const dw = s.w * viewer.zoom, dh = s.h * viewer.zoom;
  if (viewer.last && viewer.last.pixelFormat === '32bppARGB') {
    // Transparent pixels show a light checkerboard under the image.
    context.fillStyle = checker();
    context.fillRect(viewer.ox + s.x * viewer.zoom, viewer.oy + s.y * viewer.zoom, dw, dh);
  }
  // Enlarged bitmaps show their pixels; reduced ones are smoothed.
  context.imageSmoothingEnabled = dw < s.bitmap.width;
  context.imageSmoothingQuality = 'high';
  context.drawImage(s.bitmap, viewer.ox + s.x * viewer.zoom, viewer.oy + s.y * viewer.zoom, dw, dh);
}

let checkerPattern = null;
function checker() {
  if (!checkerPattern) {
    const tile = document.createElement('canvas');
    tile.width = tile.height = 16;
    const t = tile.getContext('2d');
    t.fillStyle = '#d8d8d8';
    t.fillRect(0, 0, 16, 16);
    t.fillStyle = '#b8b8b8';
    t.fillRect(0, 0, 8, 8);
    t.fillRect(8, 8, 8, 8);
    checkerPattern = context.createPattern(tile, 'repeat');
  }
  return checkerPattern;
}

// What the current view needs: the display size of the whole image and the
// visible clip in image pixels; null when nothing of the image is visible.
function wanted() {
  const f = viewer.file;
  if (!f) return null;
  const z = viewer.zoom;
  const x0 = Math.max(0, Math.floor(-viewer.ox / z));
  const y0 = Math.max(0, Math.floor(-viewer.oy / z));
  const x1 = Math.min(f.width, Math.ceil((canvas.width - viewer.ox) / z));
  const y1 = Math.min(f.height, Math.ceil((canvas.height - viewer.oy) / z));
  if (x1 <= x0 || y1 <= y0) return null;
  const seen = [f.width * z, f.height * z];
  const full = x0 === 0 && y0 === 0 && x1 === f.width && y1 === f.height;
  return { file: f.id, seen, full, clip: [x0, y0, x1 - x0, y1 - y0] };
}

function numbers(text) {
  return (text || '').split(',').filter((t) => t !== '').map(Number);
}

function showFigures(fig) {
  const fmt = (a, d) => a.map((v) => v.toFixed(d)).join(', ');
  el('f-export').textContent = fig.exportName;
  el('f-source').textContent = fig.source === 'level' ? `pyramid level ${fig.level.replace('x', ' x ')}`
    : fig.source === 'cached' ? 'cached bitmap' : fig.source === 'direct' ? 'direct read' : fig.source;
  el('f-bitmap').textContent = fig.bitmapSize.join(' x ');
  el('f-full').textContent = fmt(fig.fullSize, 1);
  el('f-placement').textContent = fmt(fig.placement, 1);
  el('f-format').textContent = fig.pixelFormat + (fig.twoColour ? ', two-colour' : '');
  el('f-time').textContent = `${(fig.timeUs / 1000).toFixed(2)} ms`;
  el('f-trip').textContent = `${fig.roundTripMs.toFixed(1)} ms`;
}

async function requestView() {
  const want = wanted();
  if (!want) {
    draw();
    return;
  }
  viewer.inFlight = true;
  const q = new URLSearchParams({ file: want.file, sw: want.seen[0], sh: want.seen[1] });
  if (want.full) {
    q.set('full', '1');
  } else {
    ['x', 'y', 'w', 'h'].forEach((k, i) => q.set(k, want.clip[i]));
  }
  const started = performance.now();
  // A view asked for before the settings changed shows the image as it was
  // registered then: it is dropped and asked for again.
  const generation = viewer.settings;
  try {
    const response = await fetch(`/api/view?${q}`);
    if (response.ok && generation !== viewer.settings) {
      viewer.again = true;
    } else if (response.ok) {
      const blob = await response.blob();
      const bitmap = await createImageBitmap(blob);
      const h = (name) => response.headers.get(name);
      const fig = {
        exportName: h('X-Vlm-Export'),
        source: h('X-Vlm-Source'),
        level: h('X-Vlm-Level') || '',
        placement: numbers(h('X-Vlm-Placement')),
        fullSize: numbers(h('X-Vlm-Full-Size')),
        bitmapSize: numbers(h('X-Vlm-Bitmap-Size')),
        pixelFormat: h('X-Vlm-Pixel-Format'),
        twoColour: h('X-Vlm-Two-Colour') === '1',
        timeUs: Number(h('X-Vlm-Time-Us')),
        roundTripMs: performance.now() - started,
        request: want,
      };
      // Placement and full size are in the bitmap's scale, with pixel
      // centres on whole numbers (the host's convention): the bitmap's corner
      // lies half a pixel before its placement.
      const f = viewer.files[want.file];
      const kx = f.width / fig.fullSize[0], ky = f.height / fig.fullSize[1];
      if (viewer.shown) viewer.shown.bitmap.close();
      viewer.shown = {
        file: want.file, bitmap,
        x: (fig.placement[0] + 0.5) * kx, y: (fig.placement[1] + 0.5) * ky,
        w: fig.placement[2] * kx, h: fig.placement[3] * ky,
      };
      viewer.last = fig;
      viewer.views += 1;
      showFigures(fig);
    }
  } catch (error) {
    console.error(error);
  } finally {
    viewer.inFlight = false;
  }
  draw();
  if (viewer.again) {
    viewer.again = false;
    requestView();
  }
}

let timer = 0;
function changed() {
  draw();
  clearTimeout(timer);
  timer = setTimeout(() => {
    if (viewer.inFlight) viewer.again = true;
    else requestView();
  }, 40);
}

// Resolves once the view on screen is the one the current position asks for.
viewer.settled = () => new Promise((resolve) => {
  const check = () => {
    const want = wanted();
    const last = viewer.last && viewer.last.request;
    if (!viewer.inFlight && !viewer.again && last && want &&
        JSON.stringify(last) === JSON.stringify(want)) resolve(viewer.last);
    else setTimeout(check, 20);
  };
  setTimeout(check, 60);
});

viewer.setView = (zoom, ox, oy) => {
  viewer.zoom = zoom;
  viewer.ox = ox;
  viewer.oy = oy;
  changed();
};
viewer.fit = fit;

const stateNames = { 0: 'not registered', 1: 'waiting', 2: 'building', 3: 'ready', 4: 'no pyramid' };

async function pollState() {
  const f = viewer.file;
  if (!f) return;
  try {
    const s = await (await fetch(`/api/state?file=${f.id}`)).json();
    if (viewer.file !== f) return;
    const before = viewer.state;
    viewer.state = s.state;
    el('progress-bar').style.width = `${(s.progress * 100).toFixed(1)}%`;
    el('proxy-state').textContent = s.state === 2
      ? `building ${(s.progress * 100).toFixed(0)}%` : stateNames[s.state] || String(s.state);
    if (s.state === 1 || s.state === 2) setTimeout(pollState, 250);
    else if (before === 1 || before === 2) changed();  // the pyramid takes over
  } catch (error) {
    console.error(error);
  }
}

function select(id) {
  viewer.file = viewer.files[id];
  viewer.state = 0;
  document.querySelectorAll('#files li').forEach((li) => {
    li.classList.toggle('selected', Number(li.dataset.id) === id);
  });
  fit();
  pollState();
}

function cursorAt(event) {
  const ratio = canvas.width / canvas.clientWidth;
  const rect = canvas.getBoundingClientRect();
  return [(event.clientX - rect.left) * ratio, (event.clientY - rect.top) * ratio];
}

let drag = null;
canvas.addEventListener('pointerdown', (event) => {
  drag = { at: cursorAt(event), ox: viewer.ox, oy: viewer.oy };
  canvas.setPointerCapture(event.pointerId);
  canvas.classList.add('dragging');
});
canvas.addEventListener('pointermove', (event) => {
  const [cx, cy] = cursorAt(event);
  if (drag) {
    viewer.ox = drag.ox + cx - drag.at[0];
    viewer.oy = drag.oy + cy - drag.at[1];
    changed();
  }
  const f = viewer.file;
  if (!f) return;
  const px = (cx - viewer.ox) / viewer.zoom, py = (cy - viewer.oy) / viewer.zoom;
  el('cursor-pixel').textContent = `pixel ${px.toFixed(1)}, ${py.toFixed(1)}`;
  if (f.georeferenced) {
    // Outer corner plus pixel offsets, in the order GetPos gives them.
    const [a, b, c, d, e, g] = f.transform;
    el('cursor-world').textContent = `world ${(e + a * px + b * py).toFixed(3)}, ${(g + c * px + d * py).toFixed(3)}`;
  } else {
    el('cursor-world').textContent = 'not georeferenced';
  }
});
const endDrag = () => {
  drag = null;
  canvas.classList.remove('dragging');
};
canvas.addEventListener('pointerup', endDrag);
canvas.addEventListener('pointercancel', endDrag);
canvas.addEventListener('wheel', (event) => {
  event.preventDefault();
  const f = viewer.file;
  if (!f) return;
  const [cx, cy] = cursorAt(event);
  const fitZoom = Math.min(canvas.width / f.width, canvas.height / f.height);
  const factor = Math.pow(1.25, -Math.sign(event.deltaY));
  const zoom = Math.min(32, Math.max(fitZoom / 8, viewer.zoom * factor));
  // The image point under the cursor stays there.
  viewer.ox = cx - (cx - viewer.ox) * (zoom / viewer.zoom);
  viewer.oy = cy - (cy - viewer.oy) * (zoom / viewer.zoom);
  viewer.zoom = zoom;
  changed();
}, { passive: false });
canvas.addEventListener('dblclick', fit);
window.addEventListener('resize', () => {
  resizeCanvas();
  changed();
});

// The display settings hold for an image from its registration: the server
// registers every image again, whose pyramid is then built anew.
async function changeSettings() {
  const q = new URLSearchParams({
    stretch: el('stretch').value,
    nodata: el('nodata').checked ? 1 : 0,
    resampling: el('nearest').checked ? 0 : 1,
  });
  try {
    const response = await fetch(`/api/settings?${q}`);
    if (!response.ok) console.error(await response.text());
  } catch (error) {
    console.error(error);
  }
  viewer.settings += 1;
  viewer.state = 0;
  viewer.last = null;
  pollState();
  changed();
}
viewer.settings = 0;
viewer.changeSettings = changeSettings;

async function start() {
  resizeCanvas();
  const list = await (await fetch('/api/files')).json();
  viewer.files = list.files;
  el('stretch').value = String(list.stretch || 0);
  el('nodata').checked = list.nodata === 1;
  el('nearest').checked = list.resampling === 0;
  el('stretch').addEventListener('change', changeSettings);
  el('nodata').addEventListener('change', changeSettings);
  el('nearest').addEventListener('change', changeSettings);
  const ul = el('files');
  for (const f of viewer.files) {
    const li = document.createElement('li');
    li.dataset.id = f.id;
    li.textContent = `${f.name} (${f.width} x ${f.height})`;
    li.addEventListener('click', () => select(f.id));
    ul.appendChild(li);
  }
  if (viewer.files.length > 0) select(0);
}
start();

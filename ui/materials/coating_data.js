// The fixed coating designs of the Coating Catalog and the Coating Picker,
// outermost layer (next to the air) first, thicknesses in nanometres.

const L = (material, thickness_nm) => ({ material, thickness_nm });

function alternate(first, second, thicknesses) {
  return thicknesses.map((t, i) => L(i % 2 === 0 ? first : second, t));
}

const MIRROR_PAIRS = Array.from({ length: 10 }, () => [L('TiO2', 57.3), L('SiO2', 94.2)]).flat();

const COLD_MIRROR = alternate('Nb2O5', 'SiO2', [
  17.23, 111.87, 54.15, 44.34, 45.28, 89.33, 48.83, 83.21, 46.12, 61.88, 41.71, 89.65, 52.98, 89.1, 42.84, 56.71,
  44.77, 88.68, 58.47, 111.4, 63.55, 101.86, 65.87, 113.12, 62.93, 99.94, 65.79, 111.2, 59.96, 90.99, 43.46,
]);

const freeze = (entry) => Object.freeze({ ...entry, layers: Object.freeze(entry.layers.map((l) => Object.freeze(l))) });

export const COATING_CATALOG = Object.freeze([
  { name: 'Single-Layer AR', source: 'Built-in', layers: [L('MgF2', 99.6)],
    desc: 'MgF₂ quarter-wave on glass. Cuts reflection from ~4% to ~1.3% at 550 nm. Simple and cost-effective.' },
  { name: 'Broadband AR', source: 'Built-in', layers: [L('MgF2', 92.4), L('ZrO2', 60.7), L('MgF2', 46.2)],
    desc: 'MgF₂/ZrO₂/MgF₂ W-coat. Average R ≈ 0.5% over 400–700 nm on glass.' },
  { name: 'V-Coat 532', source: 'Built-in', layers: [L('MgF2', 95.0), L('TiO2', 15.0)],
    desc: 'Two-layer V-coat optimised for 532 nm. R < 0.1% at design wavelength.' },
  { name: 'High-Reflect Mirror', source: 'Built-in', layers: MIRROR_PAIRS,
    desc: 'Quarter-wave TiO₂/SiO₂ stack × 10 pairs. R > 99% at 550 nm.' },
  { name: '50/50 Beamsplitter', source: 'Built-in', layers: [L('TiO2', 55.0)],
    desc: 'Single TiO₂ layer on glass for ~50% reflectance split.' },
  { name: 'Air Gap (Thin, 0.01 QWOT)', source: 'Catalog', layers: [L('Air', 13.75)],
    desc: 'Very thin air gap, negligible effect.' },
  { name: 'Single-Layer AR (MgF₂)', source: 'Catalog', layers: [L('MgF2', 92.03)],
    desc: 'Single MgF₂ layer for visible AR.' },
  { name: 'Visible AR, 1-Layer (400–700 nm)', source: 'Catalog', layers: [L('MgF2', 92.03)],
    desc: 'Single-layer AR for 400–700 nm range.' },
  { name: 'Visible AR, 3-Layer (400–700 nm)', source: 'Catalog',
    layers: [L('SiO2', 87.22), L('Ta2O5', 118.91), L('Al2O3', 76.54)],
    desc: '3-layer AR for 400–700 nm. R < 0.5% average.' },
  { name: 'Visible AR, 4-Layer (400–700 nm)', source: 'Catalog',
    layers: [L('SiO2', 86.7), L('Ta2O5', 124.04), L('SiO2', 33.01), L('Ta2O5', 13.69)],
    desc: '4-layer broadband AR for 400–700 nm.' },
  { name: 'Broadband AR, 12-Layer (400–900 nm)', source: 'Catalog',
    layers: alternate('SiO2', 'Ta2O5', [95.87, 135.09, 49.95, 11.11, 120.94, 25.0, 28.94, 80.25, 18.76, 37.29, 47.93, 11.18]),
    desc: '12-layer broadband AR for 400–900 nm.' },
  { name: 'AR with AOI Compensation', source: 'Catalog', layers: [L('MgF2', 24.93), L('Al2O3', 35.26)],
    desc: '2-layer AR optimised for off-axis incidence.' },
  { name: 'Cold Mirror, 0°', source: 'Catalog', layers: COLD_MIRROR,
    desc: '31-layer cold mirror at normal incidence. Reflects visible, passes IR.' },
].map(freeze));

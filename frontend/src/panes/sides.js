// The sidebar and the right panel: shown or collapsed, and their widths dragged by their edges,
// each kept in the settings through the core (which also bounds the widths).
import { invoke } from '../bridge.js';

export class SidePanels {
  constructor({ app, sidebar, panel, notice }) {
    this.app = app;
    this.sidebar = sidebar;
    this.panel = panel;
    this.notice = notice;
    this.edge(sidebar, 'sidebar-resizer', 'Resize the sidebar', (rect, x) => x - rect.left,
      (width) => this.saveWidth('set_sidebar_width', 'get_sidebar_width', width, (w) => this.sidebarWidth(w)),
      (w) => this.sidebarWidth(w));
    this.edge(panel, 'panel-resizer', 'Resize the right panel', (rect, x) => rect.right - x,
      (width) => this.saveWidth('set_right_panel_width', null, width, (w) => this.panelWidth(w)),
      (w) => this.panelWidth(w));
    this.wireParts();
  }

  async load() {
    try {
      const [collapsed, width, prefs] = await Promise.all([
        invoke('get_sidebar_collapsed'), invoke('get_sidebar_width'), invoke('get_right_panel_prefs')]);
      this.sidebarWidth(width);
      this.showSidebar(!collapsed);
      this.panelWidth(prefs.width);
      this.panel.hidden = Boolean(prefs.collapsed);
      for (const part of this.panel.querySelectorAll('.panel-part')) {
        part.hidden = prefs.hidden_sections.includes(part.dataset.section);
        this.foldPart(part, prefs.collapsed_sections.includes(part.dataset.section));
      }
      this.drawHiddenParts();
    } catch (err) {
      this.notice.error(err, 'The sidebar and panel settings could not be read');
    }
  }

  // A section of the right panel folded to its heading (the fold kept through the core).
  foldPart(part, folded) {
    part.classList.toggle('folded', folded);
    part.querySelector('.panel-fold').setAttribute('aria-expanded', String(!folded));
  }

  // A hidden section leaves a button in the panel's head that shows it again.
  async hidePart(part, hidden) {
    part.hidden = hidden;
    this.drawHiddenParts();
    await this.keep('set_right_panel_section_hidden', { id: part.dataset.section, hidden });
  }

  drawHiddenParts() {
    const host = this.panel.querySelector('.panel-hidden-parts');
    host.replaceChildren();
    for (const part of this.panel.querySelectorAll('.panel-part')) {
      if (!part.hidden) continue;
      const title = part.querySelector('.panel-fold').textContent;
      const button = document.createElement('button');
      button.className = 'panel-show';
      button.dataset.section = part.dataset.section;
      button.textContent = `Show ${title}`;
      button.addEventListener('click', () => this.hidePart(part, false));
      host.append(button);
    }
  }

  wireParts() {
    for (const part of this.panel.querySelectorAll('.panel-part')) {
      part.querySelector('.panel-hide').addEventListener('click', () => this.hidePart(part, true));
      part.querySelector('.panel-fold').addEventListener('click', () => {
        const folded = !part.classList.contains('folded');
        this.foldPart(part, folded);
        this.keep('set_right_panel_section_collapsed', { id: part.dataset.section, collapsed: folded });
      });
    }
  }

  sidebarWidth(px) {
    this.app.style.setProperty('--sidebar-width', `${px}px`);
  }

  panelWidth(px) {
    this.app.style.setProperty('--panel-width', `${px}px`);
  }

  showSidebar(shown) {
    this.sidebar.hidden = !shown;
    this.app.classList.toggle('sidebar-hidden', !shown);
  }

  async toggleSidebar() {
    this.showSidebar(this.sidebar.hidden);
    await this.keep('set_sidebar_collapsed', { sidebarCollapsed: this.sidebar.hidden });
  }

  async togglePanel() {
    this.panel.hidden = !this.panel.hidden;
    await this.keep('set_right_panel_collapsed', { rightPanelCollapsed: this.panel.hidden });
  }

  async keep(command, args) {
    try {
      await invoke(command, args);
    } catch (err) {
      this.notice.error(err, 'The layout could not be kept');
    }
  }

  // The width the core kept (it bounds what it is given) is the one drawn.
  async saveWidth(setter, getter, width, draw) {
    await this.keep(setter, { width: Math.round(width) });
    try {
      draw(getter ? await invoke(getter) : (await invoke('get_right_panel_prefs')).width);
    } catch (err) {
      this.notice.error(err, 'The layout could not be read');
    }
  }

  // A handle on a side's inner edge: dragging draws the width, letting go keeps it.
  edge(side, id, label, widthAt, save, draw) {
    const handle = document.createElement('div');
    handle.id = id;
    handle.className = 'resizer';
    handle.setAttribute('role', 'separator');
    handle.setAttribute('aria-label', label);
    side.append(handle);
    handle.addEventListener('pointerdown', (down) => {
      down.preventDefault();
      handle.setPointerCapture(down.pointerId);
      let width = null;
      const move = (e) => {
        width = widthAt(side.getBoundingClientRect(), e.clientX);
        draw(width);
      };
      const up = () => {
        handle.removeEventListener('pointermove', move);
        handle.removeEventListener('pointerup', up);
        if (width !== null) save(width);
      };
      handle.addEventListener('pointermove', move);
      handle.addEventListener('pointerup', up);
    });
  }
}

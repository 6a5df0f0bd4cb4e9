// Support tickets filed on this node: the list and a form to file one.
import { getJSON, nodeNow, postJSON } from './api.js';
import { formatDateTime, h, parseNodeTime } from './dom.js';
import { Panel, emptyState, statusLine } from './panel.js';

export class SupportPanel extends Panel {
  constructor(ctx) {
    super({ id: 'support', title: 'Support tickets', wide: true, intervalMs: 10000 });
    this.ctx = ctx;
    this.list = h('div', { class: 'tickets' });
    this.status = statusLine();
    const f = (id, labelText, input) => [h('label', { for: id, text: labelText }), input];
    this.titleInput = h('input', { id: 'ticket-title', name: 'title', required: true, maxlength: 200, autocomplete: 'off' });
    this.description = h('textarea', { id: 'ticket-description', name: 'description', required: true, rows: 3 });
    this.category = h('select', { id: 'ticket-category', name: 'category' },
      ['bug', 'video', 'network', 'hardware', 'other'].map((c) => h('option', { value: c, text: c })));
    this.severity = h('select', { id: 'ticket-severity', name: 'severity' },
      ['low', 'medium', 'high', 'critical'].map((c) => h('option', { value: c, text: c, selected: c === 'medium' })));
    this.email = h('input', { id: 'ticket-email', name: 'contactEmail', type: 'email', autocomplete: 'email', placeholder: 'optional' });
    this.diag = h('input', { id: 'ticket-diag', name: 'diagnostics', type: 'checkbox', checked: true });
    const form = h('form', { class: 'stack-form ticket-form', onsubmit: (ev) => { ev.preventDefault(); this.file(); } },
      f('ticket-title', 'Title', this.titleInput),
      f('ticket-description', 'What happened', this.description),
      h('div', { class: 'row' },
        h('span', { class: 'field' }, ...f('ticket-category', 'Category', this.category)),
        h('span', { class: 'field' }, ...f('ticket-severity', 'Severity', this.severity))),
      f('ticket-email', 'Contact e-mail', this.email),
      h('label', { class: 'check' }, this.diag, ' Attach this dashboard\'s view of the node'),
      h('button', { type: 'submit', class: 'btn' }, 'File ticket'));
    this.show(h('div', { class: 'split' }, h('div', {}, h('h3', { text: 'File a ticket' }), form, this.status.el),
      h('div', {}, h('h3', { text: 'Filed on this node' }), this.list)));
  }

  async refresh() {
    const r = await getJSON('/api/support/report');
    const reports = Array.isArray(r.reports) ? r.reports : [];
    if (reports.length === 0) {
      this.list.replaceChildren(emptyState('No tickets filed since the agent started.'));
      return;
    }
    this.list.replaceChildren(h('ul', { class: 'plain ticket-list' }, [...reports].reverse().map((t) => h('li', { 'data-ticket': t.id },
      h('div', {}, h('strong', { text: t.title }), ' ', h('span', { class: `pill sev ${t.severity}`, text: t.severity }),
        ' ', h('span', { class: 'pill', text: t.category })),
      h('div', { class: 'muted small', text: `${t.id} · ${formatDateTime(parseNodeTime(t.createdAt))}${t.contactEmail ? ` · ${t.contactEmail}` : ''}` }),
      h('p', { class: 'ticket-desc', text: t.description })))));
  }

  async file() {
    const title = this.titleInput.value.trim();
    const description = this.description.value.trim();
    if (!title || !description) {
      this.status.fail('A title and a description are required.');
      return;
    }
    const body = { title, description, category: this.category.value, severity: this.severity.value };
    if (this.email.value.trim()) body.contactEmail = this.email.value.trim();
    if (this.diag.checked) {
      body.diagnostics = {
        nodeName: this.ctx.state.nodeName,
        page: location.pathname,
        userAgent: navigator.userAgent,
        viewport: `${innerWidth}x${innerHeight}`,
        streamsKnown: this.ctx.state.streams.length,
        nodeTime: new Date(nodeNow()).toISOString(),
      };
    }
    this.status.busy('Filing…');
    try {
      const res = await postJSON('/api/support/report', body);
      this.status.ok(`Ticket ${res.data.ticketId} filed.`);
      this.titleInput.value = '';
      this.description.value = '';
      this.ctx.refreshSoon('support', 'audit');
    } catch (err) {
      this.status.fail(err);
    }
  }
}

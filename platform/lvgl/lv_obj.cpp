// Objects: classes and their life cycle, the tree, events, flags and states,
// geometry and the layout pass, scrolling, groups and themes.
#include <cstring>

#include "internal/lv_internal.h"

namespace {

/* Events being delivered, innermost first, so a deletion can mark them. */
lv_event_t *event_stack_head;

void obj_event_cb(const lv_obj_class_t *class_p, lv_event_t *e);

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

int32_t border_width(const lv_obj_t *obj) { return lv_obj_get_style_border_width(obj, LV_PART_MAIN); }

bool is_floating_or_ignored(const lv_obj_t *obj) {
    return lv_obj_has_flag_any(obj, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING);
}

/* Resolves a size style against the parent's content size. */
int32_t resolve_size(int32_t v, int32_t parent_content) {
    if(LV_COORD_IS_PCT(v)) return (int32_t)((int64_t)LV_COORD_GET_PCT(v) * parent_content / 100);
    return v;
}

} // namespace

extern "C" {

const lv_obj_class_t lv_obj_class = {
    nullptr, nullptr, nullptr, obj_event_cb, nullptr, "obj", LV_DPI_DEF, LV_DPI_DEF,
    LV_OBJ_CLASS_EDITABLE_FALSE, LV_OBJ_CLASS_GROUP_DEF_FALSE, sizeof(lv_obj_t), LV_OBJ_CLASS_THEME_INHERITABLE_FALSE,
};

/* ---- Events ---- */

void *lv_event_get_target(lv_event_t *e) { return e->original_target; }
void *lv_event_get_current_target(lv_event_t *e) { return e->current_target; }
lv_obj_t *lv_event_get_target_obj(lv_event_t *e) { return static_cast<lv_obj_t *>(e->original_target); }
lv_obj_t *lv_event_get_current_target_obj(lv_event_t *e) { return static_cast<lv_obj_t *>(e->current_target); }
lv_event_code_t lv_event_get_code(lv_event_t *e) { return (lv_event_code_t)(e->code & ~LV_EVENT_PREPROCESS); }
void *lv_event_get_param(lv_event_t *e) { return e->param; }
void *lv_event_get_user_data(lv_event_t *e) { return e->user_data; }
void lv_event_stop_bubbling(lv_event_t *e) { e->stop_bubbling = 1; }
void lv_event_stop_processing(lv_event_t *e) { e->stop_processing = 1; }

lv_layer_t *lv_event_get_layer(lv_event_t *e) {
    lv_event_code_t code = lv_event_get_code(e);
    if(code >= LV_EVENT_DRAW_MAIN_BEGIN && code <= LV_EVENT_DRAW_POST_END) return static_cast<lv_layer_t *>(e->param);
    return nullptr;
}

lv_point_t *lv_event_get_self_size_info(lv_event_t *e) {
    return lv_event_get_code(e) == LV_EVENT_GET_SELF_SIZE ? static_cast<lv_point_t *>(e->param) : nullptr;
}

void lv_event_set_ext_draw_size(lv_event_t *e, int32_t size) {
    int32_t *cur = static_cast<int32_t *>(e->param);
    if(cur && size > *cur) *cur = size;
}

static lv_event_dsc_t *event_list_add(lv_event_list_t *list, lv_event_cb_t cb, uint32_t filter, void *user_data) {
    auto *dsc = static_cast<lv_event_dsc_t *>(lv_malloc(sizeof(lv_event_dsc_t)));
    LV_ASSERT_MALLOC(dsc);
    *dsc = lv_event_dsc_t{cb, user_data, filter};
    auto *arr = static_cast<lv_event_dsc_t **>(lv_realloc(list->dsc, (list->cnt + 1) * sizeof(lv_event_dsc_t *)));
    LV_ASSERT_MALLOC(arr);
    list->dsc = arr;
    list->dsc[list->cnt++] = dsc;
    return dsc;
}

static void event_list_compact(lv_event_list_t *list) {
    uint32_t w = 0;
    for(uint32_t r = 0; r < list->cnt; r++)
        if(list->dsc[r]) list->dsc[w++] = list->dsc[r];
    list->cnt = w;
    list->has_removed = 0;
}

static void event_list_remove_at(lv_event_list_t *list, uint32_t i) {
    lv_free(list->dsc[i]);
    list->dsc[i] = nullptr;
    if(list->traversing) list->has_removed = 1;
    else event_list_compact(list);
}

static void event_list_free(lv_event_list_t *list) {
    for(uint32_t i = 0; i < list->cnt; i++) lv_free(list->dsc[i]);
    lv_free(list->dsc);
    *list = lv_event_list_t{};
}

lv_result_t lv_event_push_list_(lv_event_list_t *list, lv_event_t *e, bool preprocess) {
    list->traversing++;
    lv_result_t res = LV_RESULT_OK;
    // Callbacks added meanwhile are not called for this event.
    uint32_t cnt = list->cnt;
    for(uint32_t i = 0; i < cnt && i < list->cnt; i++) {
        lv_event_dsc_t *dsc = list->dsc[i];
        if(!dsc || !dsc->cb) continue;
        bool is_pre = (dsc->filter & LV_EVENT_PREPROCESS) != 0;
        if(is_pre != preprocess) continue;
        uint32_t filter = dsc->filter & ~LV_EVENT_PREPROCESS;
        if(filter != LV_EVENT_ALL && filter != (uint32_t)e->code) continue;
        e->user_data = dsc->user_data;
        dsc->cb(e);
        if(e->deleted) {
            res = LV_RESULT_INVALID;
            break;
        }
        if(e->stop_processing) break;
    }
    // A deleted object freed its list; only a live list is touched again.
    if(res == LV_RESULT_OK) {
        list->traversing--;
        if(!list->traversing && list->has_removed) event_list_compact(list);
    }
    return res;
}

lv_event_dsc_t *lv_obj_add_event_cb(lv_obj_t *obj, lv_event_cb_t event_cb, lv_event_code_t filter, void *user_data) {
    return event_list_add(&obj->event_list, event_cb, filter, user_data);
}

uint32_t lv_obj_get_event_count(lv_obj_t *obj) { return obj->event_list.cnt; }

lv_event_dsc_t *lv_obj_get_event_dsc(lv_obj_t *obj, uint32_t index) {
    return index < obj->event_list.cnt ? obj->event_list.dsc[index] : nullptr;
}

bool lv_obj_remove_event(lv_obj_t *obj, uint32_t index) {
    if(index >= obj->event_list.cnt || !obj->event_list.dsc[index]) return false;
    event_list_remove_at(&obj->event_list, index);
    return true;
}

bool lv_obj_remove_event_cb(lv_obj_t *obj, lv_event_cb_t event_cb) {
    for(uint32_t i = 0; i < obj->event_list.cnt; i++) {
        lv_event_dsc_t *d = obj->event_list.dsc[i];
        if(d && (event_cb == nullptr || d->cb == event_cb)) {
            event_list_remove_at(&obj->event_list, i);
            return true;
        }
    }
    return false;
}

bool lv_obj_remove_event_dsc(lv_obj_t *obj, lv_event_dsc_t *dsc) {
    for(uint32_t i = 0; i < obj->event_list.cnt; i++) {
        if(obj->event_list.dsc[i] == dsc) {
            event_list_remove_at(&obj->event_list, i);
            return true;
        }
    }
    return false;
}

uint32_t lv_obj_remove_event_cb_with_user_data(lv_obj_t *obj, lv_event_cb_t event_cb, void *user_data) {
    uint32_t removed = 0;
    for(uint32_t i = 0; i < obj->event_list.cnt; i++) {
        lv_event_dsc_t *d = obj->event_list.dsc[i];
        if(d && (event_cb == nullptr || d->cb == event_cb) && d->user_data == user_data) {
            event_list_remove_at(&obj->event_list, i);
            removed++;
        }
    }
    return removed;
}

static lv_result_t event_send_core(lv_event_t *e) {
    lv_obj_t *target = static_cast<lv_obj_t *>(e->current_target);
    lv_result_t res = lv_event_push_list_(&target->event_list, e, true);
    if(res != LV_RESULT_OK || e->stop_processing) return res;
    const lv_obj_class_t *c = target->class_p;
    while(c && !c->event_cb) c = c->base_class;
    if(c) {
        c->event_cb(c, e);
        if(e->deleted) return LV_RESULT_INVALID;
        if(e->stop_processing) return LV_RESULT_OK;
    }
    res = lv_event_push_list_(&target->event_list, e, false);
    if(res != LV_RESULT_OK) return res;
    if(!e->stop_bubbling && lv_obj_has_flag(target, LV_OBJ_FLAG_EVENT_BUBBLE) && target->parent) {
        e->current_target = target->parent;
        return event_send_core(e);
    }
    return LV_RESULT_OK;
}

lv_result_t lv_obj_send_event(lv_obj_t *obj, lv_event_code_t event_code, void *param) {
    if(!obj) return LV_RESULT_OK;
    lv_event_t e{};
    e.current_target = obj;
    e.original_target = obj;
    e.code = event_code;
    e.param = param;
    e.prev = event_stack_head;
    event_stack_head = &e;
    lv_result_t res = event_send_core(&e);
    event_stack_head = e.prev;
    return res;
}

lv_result_t lv_obj_event_base(const lv_obj_class_t *class_p, lv_event_t *e) {
    const lv_obj_class_t *base = class_p ? class_p->base_class : nullptr;
    while(base && !base->event_cb) base = base->base_class;
    if(!base) return LV_RESULT_OK;
    base->event_cb(base, e);
    return e->deleted ? LV_RESULT_INVALID : LV_RESULT_OK;
}

/* ---- Classes and life cycle ---- */

static void obj_construct(const lv_obj_class_t *class_p, lv_obj_t *obj) {
    const lv_obj_class_t *own = obj->class_p;
    if(own->base_class) {
        // The base's constructor runs first, and sees its own class.
        obj->class_p = own->base_class;
        obj_construct(class_p, obj);
        obj->class_p = own;
    }
    if(own->constructor_cb) own->constructor_cb(class_p, obj);
}

static void obj_destruct(lv_obj_t *obj) {
    const lv_obj_class_t *own = obj->class_p;
    if(own->destructor_cb) own->destructor_cb(own, obj);
    if(own->base_class) {
        obj->class_p = own->base_class;
        obj_destruct(obj);
        obj->class_p = own;
    }
}

static void child_list_add(lv_obj_t *parent, lv_obj_t *obj) {
    auto *arr = static_cast<lv_obj_t **>(lv_realloc(parent->children, (parent->child_cnt + 1) * sizeof(lv_obj_t *)));
    LV_ASSERT_MALLOC(arr);
    parent->children = arr;
    parent->children[parent->child_cnt++] = obj;
}

static void child_list_remove(lv_obj_t *parent, lv_obj_t *obj) {
    for(uint32_t i = 0; i < parent->child_cnt; i++) {
        if(parent->children[i] == obj) {
            memmove(&parent->children[i], &parent->children[i + 1], (parent->child_cnt - i - 1) * sizeof(lv_obj_t *));
            parent->child_cnt--;
            return;
        }
    }
}

lv_obj_t *lv_obj_class_create_obj(const lv_obj_class_t *class_p, lv_obj_t *parent) {
    uint32_t size = 0;
    for(const lv_obj_class_t *c = class_p; c && size == 0; c = c->base_class) size = c->instance_size;
    if(size < sizeof(lv_obj_t)) size = sizeof(lv_obj_t);
    auto *obj = static_cast<lv_obj_t *>(lv_malloc_zeroed(size));
    LV_ASSERT_MALLOC(obj);
    obj->class_p = class_p;
    obj->parent = parent;
    obj->flags = LV_OBJ_FLAG_CLICKABLE | LV_OBJ_FLAG_SNAPPABLE | LV_OBJ_FLAG_CLICK_FOCUSABLE |
                 LV_OBJ_FLAG_SCROLLABLE | LV_OBJ_FLAG_SCROLL_ELASTIC | LV_OBJ_FLAG_SCROLL_MOMENTUM |
                 LV_OBJ_FLAG_SCROLL_WITH_ARROW | LV_OBJ_FLAG_SCROLL_CHAIN | LV_OBJ_FLAG_SCROLL_ON_FOCUS;
    obj->scrollbar_mode = LV_SCROLLBAR_MODE_AUTO;
    obj->scroll_dir = LV_DIR_ALL;
    if(parent) {
        child_list_add(parent, obj);
        // A new child starts at the parent's content origin.
        lv_area_t content;
        lv_obj_get_content_coords(parent, &content);
        obj->coords = {content.x1 - parent->scroll.x, content.y1 - parent->scroll.y, content.x1 - parent->scroll.x - 1,
                       content.y1 - parent->scroll.y - 1};
    } else {
        lv_display_t *disp = lv_display_get_default();
        LV_ASSERT_MSG(disp != NULL, "A screen needs a display");
        obj->display = disp;
        obj->coords = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    }
    return obj;
}

/* Applies `th` (its parents first) to obj as its current class. */
static void apply_theme_chain(lv_theme_t *th, lv_obj_t *obj) {
    if(!th) return;
    apply_theme_chain(th->parent, obj);
    if(th->apply_cb) th->apply_cb(th, obj);
}

static void apply_theme_as_classes(lv_theme_t *th, lv_obj_t *obj) {
    const lv_obj_class_t *own = obj->class_p;
    if(own->base_class && own->theme_inheritable == LV_OBJ_CLASS_THEME_INHERITABLE_TRUE) {
        obj->class_p = own->base_class;
        apply_theme_as_classes(th, obj);
        obj->class_p = own;
    }
    apply_theme_chain(th, obj);
}

lv_theme_t *lv_theme_get_from_obj(lv_obj_t *obj) {
    lv_display_t *disp = obj ? lv_obj_get_display(obj) : lv_display_get_default();
    return disp ? disp->theme : nullptr;
}

void lv_theme_apply(lv_obj_t *obj) {
    lv_theme_t *th = lv_theme_get_from_obj(obj);
    if(!th) return;
    bool was_off = obj->style_refresh_off;
    obj->style_refresh_off = 1;
    lv_obj_remove_style_all(obj);
    apply_theme_as_classes(th, obj);
    obj->style_refresh_off = was_off;
    if(!was_off) lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

void lv_theme_set_parent(lv_theme_t *new_theme, lv_theme_t *parent) { new_theme->parent = parent; }
void lv_theme_set_apply_cb(lv_theme_t *theme, lv_theme_apply_cb_t apply_cb) { theme->apply_cb = apply_cb; }

const lv_font_t *lv_theme_get_font_small(lv_obj_t *obj) {
    lv_theme_t *th = lv_theme_get_from_obj(obj);
    return th ? th->font_small : LV_FONT_DEFAULT;
}
const lv_font_t *lv_theme_get_font_normal(lv_obj_t *obj) {
    lv_theme_t *th = lv_theme_get_from_obj(obj);
    return th ? th->font_normal : LV_FONT_DEFAULT;
}
const lv_font_t *lv_theme_get_font_large(lv_obj_t *obj) {
    lv_theme_t *th = lv_theme_get_from_obj(obj);
    return th ? th->font_large : LV_FONT_DEFAULT;
}

void lv_obj_class_init_obj(lv_obj_t *obj) {
    lv_obj_mark_layout_as_dirty(obj);
    obj->style_refresh_off = 1;
    lv_theme_apply(obj);
    obj_construct(obj->class_p, obj);
    obj->style_refresh_off = 0;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
    lv_obj_refresh_self_size(obj);
    lv_group_t *def = lv_group_get_default();
    if(def) {
        const lv_obj_class_t *c = obj->class_p;
        while(c && c->group_def == LV_OBJ_CLASS_GROUP_DEF_INHERIT) c = c->base_class;
        if(c && c->group_def == LV_OBJ_CLASS_GROUP_DEF_TRUE) lv_group_add_obj(def, obj);
    }
    if(obj->parent) {
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
        lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CREATED, obj);
    }
    if(lv_obj_send_event(obj, LV_EVENT_CREATE, nullptr) != LV_RESULT_OK) return;
    if(lv_display_t *disp = lv_obj_get_display(obj)) lv_display_send_event(disp, LV_EVENT_CREATE, obj);
}

lv_obj_t *lv_obj_create(lv_obj_t *parent) {
    lv_obj_t *obj = lv_obj_class_create_obj(&lv_obj_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t *lv_obj_create_screen_(lv_display_t *disp) {
    lv_display_t *saved = lv_display_get_default();
    lv_display_set_default(disp);
    lv_obj_t *scr = lv_obj_class_create_obj(&lv_obj_class, nullptr);
    scr->display = disp;
    lv_obj_class_init_obj(scr);
    lv_display_set_default(saved ? saved : disp);
    return scr;
}

static void mark_events_deleted(const lv_obj_t *obj) {
    for(lv_event_t *e = event_stack_head; e; e = e->prev)
        if(e->current_target == obj || e->original_target == obj) e->deleted = 1;
}

static void obj_delete_core(lv_obj_t *obj) {
    if(obj->is_deleting) return;
    if(lv_obj_send_event(obj, LV_EVENT_DELETE, nullptr) == LV_RESULT_INVALID) return;
    obj->is_deleting = 1;
    while(obj->child_cnt) obj_delete_core(obj->children[obj->child_cnt - 1]);
    lv_group_remove_obj(obj);
    lv_anim_delete(obj, nullptr);
    obj_destruct(obj);
    if(obj->parent) child_list_remove(obj->parent, obj);
    mark_events_deleted(obj);
    event_list_free(&obj->event_list);
    lv_obj_style_free_all_(obj);
    lv_free(obj->children);
    if(obj->display) {
        lv_display_t *d = obj->display;
        for(uint32_t i = 0; i < d->screen_cnt; i++) {
            if(d->screens[i] == obj) {
                memmove(&d->screens[i], &d->screens[i + 1], (d->screen_cnt - i - 1) * sizeof(lv_obj_t *));
                d->screen_cnt--;
                break;
            }
        }
        if(d->act_scr == obj) d->act_scr = nullptr;
        if(d->top_layer == obj) d->top_layer = nullptr;
        if(d->sys_layer == obj) d->sys_layer = nullptr;
        if(d->bottom_layer == obj) d->bottom_layer = nullptr;
    }
    lv_free(obj);
}

void lv_obj_delete(lv_obj_t *obj) {
    if(!obj || obj->is_deleting) return;
    lv_obj_invalidate(obj);
    lv_obj_t *parent = obj->parent;
    obj_delete_core(obj);
    if(parent) {
        lv_obj_mark_layout_as_dirty(parent);
        lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
        lv_obj_send_event(parent, LV_EVENT_CHILD_DELETED, nullptr);
    }
}

void lv_obj_delete_all_(lv_obj_t *obj) { obj_delete_core(obj); }

void lv_obj_clean(lv_obj_t *obj) {
    lv_obj_invalidate(obj);
    while(obj->child_cnt) lv_obj_delete(obj->children[obj->child_cnt - 1]);
}

static void delete_async_cb(lv_timer_t *t) { lv_obj_delete(static_cast<lv_obj_t *>(lv_timer_get_user_data(t))); }

void lv_obj_delete_async(lv_obj_t *obj) {
    lv_timer_t *t = lv_timer_create(delete_async_cb, 0, obj);
    lv_timer_set_repeat_count(t, 1);
    lv_timer_set_auto_delete(t, true);
}

static bool obj_valid_in(const lv_obj_t *root, const lv_obj_t *obj) {
    if(root == obj) return true;
    for(uint32_t i = 0; i < root->child_cnt; i++)
        if(obj_valid_in(root->children[i], obj)) return true;
    return false;
}

bool lv_obj_is_valid(const lv_obj_t *obj) {
    if(!obj) return false;
    for(lv_display_t *d = lv_global.disp_head; d; d = d->next) {
        for(uint32_t i = 0; i < d->screen_cnt; i++)
            if(obj_valid_in(d->screens[i], obj)) return true;
        const lv_obj_t *layers[] = {d->bottom_layer, d->top_layer, d->sys_layer};
        for(const lv_obj_t *l : layers)
            if(l && obj_valid_in(l, obj)) return true;
    }
    return false;
}

bool lv_obj_check_type(const lv_obj_t *obj, const lv_obj_class_t *class_p) { return obj && obj->class_p == class_p; }

bool lv_obj_has_class(const lv_obj_t *obj, const lv_obj_class_t *class_p) {
    for(const lv_obj_class_t *c = obj ? obj->class_p : nullptr; c; c = c->base_class)
        if(c == class_p) return true;
    return false;
}

const lv_obj_class_t *lv_obj_get_class(const lv_obj_t *obj) { return obj->class_p; }

/* ---- Flags and states ---- */

void lv_obj_add_flag(lv_obj_t *obj, lv_obj_flag_t f) {
    bool was_hidden = lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
    if(f & LV_OBJ_FLAG_HIDDEN) lv_obj_invalidate(obj);
    obj->flags |= f;
    if((f & LV_OBJ_FLAG_HIDDEN) && !was_hidden && obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    if(f & (LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) {
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
}

void lv_obj_remove_flag(lv_obj_t *obj, lv_obj_flag_t f) {
    bool was_hidden = lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
    obj->flags &= ~f;
    if((f & LV_OBJ_FLAG_HIDDEN) && was_hidden) {
        lv_obj_invalidate(obj);
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
    if(f & (LV_OBJ_FLAG_IGNORE_LAYOUT | LV_OBJ_FLAG_FLOATING)) {
        lv_obj_mark_layout_as_dirty(obj);
        if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
    }
}

void lv_obj_update_flag(lv_obj_t *obj, lv_obj_flag_t f, bool v) {
    if(v) lv_obj_add_flag(obj, f);
    else lv_obj_remove_flag(obj, f);
}

bool lv_obj_has_flag(const lv_obj_t *obj, lv_obj_flag_t f) { return (obj->flags & f) == f; }
bool lv_obj_has_flag_any(const lv_obj_t *obj, lv_obj_flag_t f) { return (obj->flags & f) != 0; }

void lv_obj_set_state(lv_obj_t *obj, lv_state_t state, bool v) {
    lv_state_t new_state = v ? (lv_state_t)(obj->state | state) : (lv_state_t)(obj->state & ~state);
    if(new_state == obj->state) return;
    obj->state = new_state;
    lv_obj_refresh_style(obj, LV_PART_ANY, LV_STYLE_PROP_ANY);
}

void lv_obj_add_state(lv_obj_t *obj, lv_state_t state) { lv_obj_set_state(obj, state, true); }
void lv_obj_remove_state(lv_obj_t *obj, lv_state_t state) { lv_obj_set_state(obj, state, false); }
lv_state_t lv_obj_get_state(const lv_obj_t *obj) { return obj->state; }
bool lv_obj_has_state(const lv_obj_t *obj, lv_state_t state) { return (obj->state & state) != 0; }
void lv_obj_set_user_data(lv_obj_t *obj, void *user_data) { obj->user_data = user_data; }
void *lv_obj_get_user_data(lv_obj_t *obj) { return obj->user_data; }

/* ---- Tree ---- */

void lv_obj_set_parent(lv_obj_t *obj, lv_obj_t *parent) {
    if(!obj->parent || !parent || obj->parent == parent) return;
    lv_obj_invalidate(obj);
    lv_obj_t *old = obj->parent;
    child_list_remove(old, obj);
    child_list_add(parent, obj);
    obj->parent = parent;
    lv_obj_mark_layout_as_dirty(old);
    lv_obj_mark_layout_as_dirty(parent);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_send_event(old, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
}

lv_obj_t *lv_obj_get_parent(const lv_obj_t *obj) { return obj ? obj->parent : nullptr; }

lv_obj_t *lv_obj_get_screen(const lv_obj_t *obj) {
    const lv_obj_t *o = obj;
    while(o && o->parent) o = o->parent;
    return const_cast<lv_obj_t *>(o);
}

lv_display_t *lv_obj_get_display(const lv_obj_t *obj) {
    const lv_obj_t *scr = lv_obj_get_screen(obj);
    return scr ? scr->display : nullptr;
}

lv_obj_t *lv_obj_get_child(const lv_obj_t *obj, int32_t idx) {
    int32_t n = (int32_t)obj->child_cnt;
    if(idx < 0) idx += n;
    return (idx >= 0 && idx < n) ? obj->children[idx] : nullptr;
}

uint32_t lv_obj_get_child_count(const lv_obj_t *obj) { return obj ? obj->child_cnt : 0; }

int32_t lv_obj_get_index(const lv_obj_t *obj) {
    if(!obj->parent) return -1;
    for(uint32_t i = 0; i < obj->parent->child_cnt; i++)
        if(obj->parent->children[i] == obj) return (int32_t)i;
    return -1;
}

void lv_obj_move_to_index(lv_obj_t *obj, int32_t index) {
    lv_obj_t *parent = obj->parent;
    if(!parent) return;
    int32_t n = (int32_t)parent->child_cnt;
    if(index < 0) index += n;
    index = clamp(index, 0, n - 1);
    int32_t old = lv_obj_get_index(obj);
    if(old == index) return;
    child_list_remove(parent, obj);
    memmove(&parent->children[index + 1], &parent->children[index], (parent->child_cnt - index) * sizeof(lv_obj_t *));
    parent->children[index] = obj;
    parent->child_cnt++;
    lv_obj_mark_layout_as_dirty(parent);
    lv_obj_send_event(parent, LV_EVENT_CHILD_CHANGED, nullptr);
    lv_obj_invalidate(parent);
}

void lv_obj_move_foreground(lv_obj_t *obj) { lv_obj_move_to_index(obj, -1); }
void lv_obj_move_background(lv_obj_t *obj) { lv_obj_move_to_index(obj, 0); }

/* ---- Geometry ---- */

void lv_obj_set_pos(lv_obj_t *obj, int32_t x, int32_t y) {
    lv_obj_set_x(obj, x);
    lv_obj_set_y(obj, y);
}

// A position or size that does not change sets nothing, so it causes no
// new layout.
static void set_local_number(lv_obj_t *obj, lv_style_prop_t prop, int32_t value) {
    lv_style_value_t v{};
    if(lv_obj_get_local_style_prop(obj, prop, &v, 0) == LV_STYLE_RES_NOT_FOUND || v.num != value) {
        v.num = value;
        lv_obj_set_local_style_prop(obj, prop, v, 0);
    }
}

void lv_obj_set_x(lv_obj_t *obj, int32_t x) { set_local_number(obj, LV_STYLE_X, x); }
void lv_obj_set_y(lv_obj_t *obj, int32_t y) { set_local_number(obj, LV_STYLE_Y, y); }

void lv_obj_set_size(lv_obj_t *obj, int32_t w, int32_t h) {
    lv_obj_set_width(obj, w);
    lv_obj_set_height(obj, h);
}

void lv_obj_set_width(lv_obj_t *obj, int32_t w) { set_local_number(obj, LV_STYLE_WIDTH, w); }
void lv_obj_set_height(lv_obj_t *obj, int32_t h) { set_local_number(obj, LV_STYLE_HEIGHT, h); }

void lv_obj_set_content_width(lv_obj_t *obj, int32_t w) {
    lv_obj_set_width(obj, w + lv_obj_get_style_pad_left(obj, 0) + lv_obj_get_style_pad_right(obj, 0) +
                              2 * border_width(obj));
}

void lv_obj_set_content_height(lv_obj_t *obj, int32_t h) {
    lv_obj_set_height(obj, h + lv_obj_get_style_pad_top(obj, 0) + lv_obj_get_style_pad_bottom(obj, 0) +
                               2 * border_width(obj));
}

void lv_obj_set_align(lv_obj_t *obj, lv_align_t align) { lv_obj_set_style_align(obj, align, 0); }

void lv_obj_align(lv_obj_t *obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    lv_obj_set_style_align(obj, align, 0);
    lv_obj_set_pos(obj, x_ofs, y_ofs);
}

void lv_obj_center(lv_obj_t *obj) { lv_obj_align(obj, LV_ALIGN_CENTER, 0, 0); }

void lv_obj_get_coords(const lv_obj_t *obj, lv_area_t *coords) { *coords = obj->coords; }
int32_t lv_obj_get_width(const lv_obj_t *obj) { return lv_area_get_width(&obj->coords); }
int32_t lv_obj_get_height(const lv_obj_t *obj) { return lv_area_get_height(&obj->coords); }

void lv_obj_get_content_coords(const lv_obj_t *obj, lv_area_t *area) {
    int32_t bw = border_width(obj);
    *area = obj->coords;
    area->x1 += lv_obj_get_style_pad_left(obj, 0) + bw;
    area->x2 -= lv_obj_get_style_pad_right(obj, 0) + bw;
    area->y1 += lv_obj_get_style_pad_top(obj, 0) + bw;
    area->y2 -= lv_obj_get_style_pad_bottom(obj, 0) + bw;
}

int32_t lv_obj_get_content_width(const lv_obj_t *obj) {
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    return lv_area_get_width(&a);
}

int32_t lv_obj_get_content_height(const lv_obj_t *obj) {
    lv_area_t a;
    lv_obj_get_content_coords(obj, &a);
    return lv_area_get_height(&a);
}

/* Relative to the parent's content area, scrolling included. */
int32_t lv_obj_get_x(const lv_obj_t *obj) {
    if(!obj->parent) return obj->coords.x1;
    lv_area_t c;
    lv_obj_get_content_coords(obj->parent, &c);
    return obj->coords.x1 - c.x1 + lv_obj_get_scroll_x(obj->parent);
}

int32_t lv_obj_get_y(const lv_obj_t *obj) {
    if(!obj->parent) return obj->coords.y1;
    lv_area_t c;
    lv_obj_get_content_coords(obj->parent, &c);
    return obj->coords.y1 - c.y1 + lv_obj_get_scroll_y(obj->parent);
}

int32_t lv_obj_get_x2(const lv_obj_t *obj) { return lv_obj_get_x(obj) + lv_obj_get_width(obj); }
int32_t lv_obj_get_y2(const lv_obj_t *obj) { return lv_obj_get_y(obj) + lv_obj_get_height(obj); }
int32_t lv_obj_get_x_aligned(const lv_obj_t *obj) { return lv_obj_get_style_x(obj, 0); }
int32_t lv_obj_get_y_aligned(const lv_obj_t *obj) { return lv_obj_get_style_y(obj, 0); }

int32_t lv_obj_get_self_width(const lv_obj_t *obj) {
    lv_point_t p{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t *>(obj), LV_EVENT_GET_SELF_SIZE, &p);
    return p.x;
}

int32_t lv_obj_get_self_height(const lv_obj_t *obj) {
    lv_point_t p{0, 0};
    lv_obj_send_event(const_cast<lv_obj_t *>(obj), LV_EVENT_GET_SELF_SIZE, &p);
    return p.y;
}

static bool parent_has_layout(const lv_obj_t *obj) {
    return obj->parent && lv_obj_get_style_layout(obj->parent, 0) != LV_LAYOUT_NONE;
}

bool lv_obj_is_layout_positioned(const lv_obj_t *obj) {
    return parent_has_layout(obj) && !is_floating_or_ignored(obj);
}

void lv_obj_mark_layout_as_dirty(lv_obj_t *obj) {
    obj->layout_inv = 1;
    lv_obj_t *scr = lv_obj_get_screen(obj);
    scr->scr_layout_inv = 1;
    if(lv_display_t *d = lv_obj_get_display(obj))
        if(d->refr_timer) lv_timer_resume(d->refr_timer);
}

void lv_obj_move_children_by(lv_obj_t *obj, int32_t x_diff, int32_t y_diff, bool ignore_floating) {
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t *child = obj->children[i];
        if(ignore_floating && lv_obj_has_flag(child, LV_OBJ_FLAG_FLOATING)) continue;
        lv_area_move(&child->coords, x_diff, y_diff);
        lv_obj_move_children_by(child, x_diff, y_diff, false);
    }
}

/* x, y relative to the parent's content area (scrolled unless floating). */
void lv_obj_move_to(lv_obj_t *obj, int32_t x, int32_t y) {
    if(obj->parent) {
        lv_area_t c;
        lv_obj_get_content_coords(obj->parent, &c);
        x += c.x1;
        y += c.y1;
        if(!lv_obj_has_flag(obj, LV_OBJ_FLAG_FLOATING)) {
            x += obj->parent->scroll.x;
            y += obj->parent->scroll.y;
        }
    }
    int32_t dx = x - obj->coords.x1, dy = y - obj->coords.y1;
    if(dx == 0 && dy == 0) return;
    lv_obj_invalidate(obj);
    lv_area_move(&obj->coords, dx, dy);
    lv_obj_move_children_by(obj, dx, dy, false);
    lv_obj_invalidate(obj);
}

/* Extent of the children along one axis, for size-to-content. */
static int32_t content_extent(const lv_obj_t *obj, bool horizontal) {
    int32_t bw = border_width(obj);
    int32_t pad_start = horizontal ? lv_obj_get_style_pad_left(obj, 0) : lv_obj_get_style_pad_top(obj, 0);
    int32_t pad_end = horizontal ? lv_obj_get_style_pad_right(obj, 0) : lv_obj_get_style_pad_bottom(obj, 0);
    int32_t origin = (horizontal ? obj->coords.x1 : obj->coords.y1) + pad_start + bw;
    int32_t scroll = horizontal ? obj->scroll.x : obj->scroll.y;
    int32_t res = 0;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t *child = obj->children[i];
        if(lv_obj_has_flag_any(child, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        int32_t size_style = horizontal ? lv_obj_get_style_width(child, 0) : lv_obj_get_style_height(child, 0);
        if(LV_COORD_IS_PCT(size_style)) continue;
        int32_t margin_end =
            horizontal ? lv_obj_get_style_margin_right(child, 0) : lv_obj_get_style_margin_bottom(child, 0);
        int32_t child_size = horizontal ? lv_obj_get_width(child) : lv_obj_get_height(child);
        int32_t ext;
        if(lv_obj_is_layout_positioned(child)) {
            ext = (horizontal ? child->coords.x2 : child->coords.y2) - scroll - origin + 1 + margin_end;
        } else {
            lv_align_t align = lv_obj_get_style_align(child, 0);
            int32_t ofs = horizontal ? lv_obj_get_style_x(child, 0) : lv_obj_get_style_y(child, 0);
            bool end_aligned, centred;
            if(horizontal) {
                end_aligned = align == LV_ALIGN_TOP_RIGHT || align == LV_ALIGN_BOTTOM_RIGHT || align == LV_ALIGN_RIGHT_MID;
                centred = align == LV_ALIGN_TOP_MID || align == LV_ALIGN_BOTTOM_MID || align == LV_ALIGN_CENTER;
            } else {
                end_aligned = align == LV_ALIGN_BOTTOM_LEFT || align == LV_ALIGN_BOTTOM_MID || align == LV_ALIGN_BOTTOM_RIGHT;
                centred = align == LV_ALIGN_LEFT_MID || align == LV_ALIGN_RIGHT_MID || align == LV_ALIGN_CENTER;
            }
            if(end_aligned) ext = child_size - ofs + margin_end;
            else if(centred) ext = child_size + 2 * (ofs < 0 ? -ofs : ofs) + margin_end;
            else ext = (horizontal ? child->coords.x2 : child->coords.y2) - scroll - origin + 1 + margin_end;
        }
        if(ext > res) res = ext;
    }
    int32_t self = horizontal ? lv_obj_get_self_width(obj) : lv_obj_get_self_height(obj);
    if(self > res) res = self;
    return res + pad_start + pad_end + 2 * bw;
}

static int32_t parent_content(const lv_obj_t *obj, bool horizontal) {
    if(!obj->parent) {
        lv_display_t *d = lv_obj_get_display(obj);
        return d ? (horizontal ? d->hor_res : d->ver_res) : 0;
    }
    return horizontal ? lv_obj_get_content_width(obj->parent) : lv_obj_get_content_height(obj->parent);
}

static int32_t calc_size(lv_obj_t *obj, bool horizontal) {
    int32_t pc = parent_content(obj, horizontal);
    int32_t style = horizontal ? lv_obj_get_style_width(obj, 0) : lv_obj_get_style_height(obj, 0);
    int32_t size = style == LV_SIZE_CONTENT ? content_extent(obj, horizontal) : resolve_size(style, pc);
    int32_t min_s = horizontal ? lv_obj_get_style_min_width(obj, 0) : lv_obj_get_style_min_height(obj, 0);
    int32_t max_s = horizontal ? lv_obj_get_style_max_width(obj, 0) : lv_obj_get_style_max_height(obj, 0);
    min_s = min_s == LV_SIZE_CONTENT ? content_extent(obj, horizontal) : resolve_size(min_s, pc);
    max_s = max_s == LV_SIZE_CONTENT ? content_extent(obj, horizontal) : resolve_size(max_s, pc);
    if(size > max_s) size = max_s;
    if(size < min_s) size = min_s;
    return size;
}

/* Sets the object's size in pixels; true when it changed. */
static bool set_size_px(lv_obj_t *obj, int32_t w, int32_t h) {
    if(w == lv_obj_get_width(obj) && h == lv_obj_get_height(obj)) return false;
    lv_area_t old = obj->coords;
    lv_obj_invalidate(obj);
    obj->coords.x2 = obj->coords.x1 + w - 1;
    obj->coords.y2 = obj->coords.y1 + h - 1;
    lv_obj_send_event(obj, LV_EVENT_SIZE_CHANGED, &old);
    if(obj->parent) lv_obj_send_event(obj->parent, LV_EVENT_CHILD_CHANGED, obj);
    lv_obj_invalidate(obj);
    lv_obj_refresh_ext_draw_size(obj);
    return true;
}

void lv_obj_refr_size(lv_obj_t *obj) {
    if(!obj->parent) return;
    int32_t w = obj->w_layout ? lv_obj_get_width(obj) : calc_size(obj, true);
    int32_t h = obj->h_layout ? lv_obj_get_height(obj) : calc_size(obj, false);
    set_size_px(obj, w, h);
}

bool lv_obj_refresh_self_size(lv_obj_t *obj) {
    int32_t w = lv_obj_get_style_width(obj, 0), h = lv_obj_get_style_height(obj, 0);
    if(w != LV_SIZE_CONTENT && h != LV_SIZE_CONTENT) return false;
    lv_obj_mark_layout_as_dirty(obj);
    return true;
}

/* Position of obj aligned to `base` (the parent: inner aligns in its content
 * area; another object: any align around it), in lv_obj_move_to's terms. */
static void align_point(const lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, int32_t *x, int32_t *y) {
    int32_t w = lv_obj_get_width(obj), h = lv_obj_get_height(obj);
    int32_t bw, bh, bx = 0, by = 0;
    lv_area_t pc{};
    if(obj->parent) lv_obj_get_content_coords(obj->parent, &pc);
    if(base == nullptr || base == obj->parent) {
        bw = lv_area_get_width(&pc);
        bh = lv_area_get_height(&pc);
    } else {
        bw = lv_obj_get_width(base);
        bh = lv_obj_get_height(base);
        bx = base->coords.x1 - pc.x1;
        by = base->coords.y1 - pc.y1;
        if(obj->parent && !lv_obj_has_flag(obj, LV_OBJ_FLAG_FLOATING)) {
            bx -= obj->parent->scroll.x;
            by -= obj->parent->scroll.y;
        }
    }
    int32_t ax = 0, ay = 0;
    switch(align) {
        case LV_ALIGN_DEFAULT:
        case LV_ALIGN_TOP_LEFT: break;
        case LV_ALIGN_TOP_MID: ax = (bw - w) / 2; break;
        case LV_ALIGN_TOP_RIGHT: ax = bw - w; break;
        case LV_ALIGN_BOTTOM_LEFT: ay = bh - h; break;
        case LV_ALIGN_BOTTOM_MID: ax = (bw - w) / 2; ay = bh - h; break;
        case LV_ALIGN_BOTTOM_RIGHT: ax = bw - w; ay = bh - h; break;
        case LV_ALIGN_LEFT_MID: ay = (bh - h) / 2; break;
        case LV_ALIGN_RIGHT_MID: ax = bw - w; ay = (bh - h) / 2; break;
        case LV_ALIGN_CENTER: ax = (bw - w) / 2; ay = (bh - h) / 2; break;
        case LV_ALIGN_OUT_TOP_LEFT: ay = -h; break;
        case LV_ALIGN_OUT_TOP_MID: ax = (bw - w) / 2; ay = -h; break;
        case LV_ALIGN_OUT_TOP_RIGHT: ax = bw - w; ay = -h; break;
        case LV_ALIGN_OUT_BOTTOM_LEFT: ay = bh; break;
        case LV_ALIGN_OUT_BOTTOM_MID: ax = (bw - w) / 2; ay = bh; break;
        case LV_ALIGN_OUT_BOTTOM_RIGHT: ax = bw - w; ay = bh; break;
        case LV_ALIGN_OUT_LEFT_TOP: ax = -w; break;
        case LV_ALIGN_OUT_LEFT_MID: ax = -w; ay = (bh - h) / 2; break;
        case LV_ALIGN_OUT_LEFT_BOTTOM: ax = -w; ay = bh - h; break;
        case LV_ALIGN_OUT_RIGHT_TOP: ax = bw; break;
        case LV_ALIGN_OUT_RIGHT_MID: ax = bw; ay = (bh - h) / 2; break;
        case LV_ALIGN_OUT_RIGHT_BOTTOM: ax = bw; ay = bh - h; break;
    }
    *x = bx + ax;
    *y = by + ay;
}

void lv_obj_refr_pos(lv_obj_t *obj) {
    if(!obj->parent || lv_obj_is_layout_positioned(obj)) return;
    int32_t x = resolve_size(lv_obj_get_style_x(obj, 0), lv_obj_get_content_width(obj->parent));
    int32_t y = resolve_size(lv_obj_get_style_y(obj, 0), lv_obj_get_content_height(obj->parent));
    lv_align_t align = lv_obj_get_style_align(obj, 0);
    if(align != LV_ALIGN_DEFAULT && align != LV_ALIGN_TOP_LEFT) {
        int32_t ax, ay;
        align_point(obj, obj->parent, align, &ax, &ay);
        x += ax;
        y += ay;
    }
    x += lv_obj_get_style_translate_x(obj, 0);
    y += lv_obj_get_style_translate_y(obj, 0);
    lv_obj_move_to(obj, x, y);
}

void lv_obj_align_to(lv_obj_t *obj, const lv_obj_t *base, lv_align_t align, int32_t x_ofs, int32_t y_ofs) {
    if(!obj->parent) return;
    if(!base) base = obj->parent;
    lv_obj_update_layout(obj);
    int32_t x, y;
    align_point(obj, base, align, &x, &y);
    x += x_ofs;
    y += y_ofs;
    // Kept as a plain position: the object stays there when layouts rerun.
    int32_t sx = x - lv_obj_get_style_translate_x(obj, 0);
    int32_t sy = y - lv_obj_get_style_translate_y(obj, 0);
    lv_obj_set_style_align(obj, LV_ALIGN_TOP_LEFT, 0);
    lv_obj_set_style_x(obj, sx, 0);
    lv_obj_set_style_y(obj, sy, 0);
    lv_obj_mark_layout_as_dirty(obj);
    lv_obj_update_layout(obj);
}

/* ---- Flex ---- */

void lv_obj_set_layout(lv_obj_t *obj, uint32_t layout) { lv_obj_set_style_layout(obj, (uint16_t)layout, 0); }

void lv_obj_set_flex_flow(lv_obj_t *obj, lv_flex_flow_t flow) {
    lv_obj_set_style_flex_flow(obj, flow, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_align(lv_obj_t *obj, lv_flex_align_t main_place, lv_flex_align_t cross_place,
                           lv_flex_align_t track_cross_place) {
    lv_obj_set_style_flex_main_place(obj, main_place, 0);
    lv_obj_set_style_flex_cross_place(obj, cross_place, 0);
    lv_obj_set_style_flex_track_place(obj, track_cross_place, 0);
    lv_obj_set_style_layout(obj, LV_LAYOUT_FLEX, 0);
}

void lv_obj_set_flex_grow(lv_obj_t *obj, uint8_t grow) {
    lv_obj_set_style_flex_grow(obj, grow, 0);
    if(obj->parent) lv_obj_mark_layout_as_dirty(obj->parent);
}

namespace {

struct FlexItem {
    lv_obj_t *obj;
    int32_t main_size; // with margins
    int32_t cross_size; // with margins
    uint8_t grow;
};

/* Where the first item goes and the gap between items for a placement. */
void place_free_space(lv_flex_align_t place, int32_t free, uint32_t count, int32_t *start, int32_t *extra_gap) {
    *start = 0;
    *extra_gap = 0;
    if(count == 0) return;
    switch(place) {
        case LV_FLEX_ALIGN_END: *start = free; break;
        case LV_FLEX_ALIGN_CENTER: *start = free / 2; break;
        case LV_FLEX_ALIGN_SPACE_EVENLY:
            *extra_gap = free / (int32_t)(count + 1);
            *start = *extra_gap;
            break;
        case LV_FLEX_ALIGN_SPACE_AROUND:
            *extra_gap = free / (int32_t)count;
            *start = *extra_gap / 2;
            break;
        case LV_FLEX_ALIGN_SPACE_BETWEEN:
            if(count > 1) *extra_gap = free / (int32_t)(count - 1);
            break;
        default: break;
    }
    if(*extra_gap < 0 && place != LV_FLEX_ALIGN_SPACE_BETWEEN) *extra_gap = 0;
}

int32_t item_margin(const lv_obj_t *o, bool row, bool start) {
    if(row) return start ? lv_obj_get_style_margin_left(o, 0) : lv_obj_get_style_margin_right(o, 0);
    return start ? lv_obj_get_style_margin_top(o, 0) : lv_obj_get_style_margin_bottom(o, 0);
}

/* Lays out one track of items [first, last); returns its cross size. */
void flex_place_track(lv_obj_t *cont, FlexItem *items, uint32_t n, bool row, int32_t max_main, int32_t gap,
                      int32_t track_pos, int32_t track_cross, lv_flex_align_t main_place,
                      lv_flex_align_t cross_place) {
    // As in CSS: margins and fixed items first, then the rest by grow.
    uint32_t grow_sum = 0;
    int32_t fixed = 0;
    for(uint32_t i = 0; i < n; i++) {
        int32_t margins = item_margin(items[i].obj, row, true) + item_margin(items[i].obj, row, false);
        if(items[i].grow) {
            grow_sum += items[i].grow;
            fixed += margins;
        } else {
            fixed += items[i].main_size;
        }
    }
    int32_t gaps = n > 1 ? gap * (int32_t)(n - 1) : 0;
    if(grow_sum) {
        int32_t free = max_main - fixed - gaps;
        if(free < 0) free = 0;
        uint32_t grow_left = grow_sum;
        for(uint32_t i = 0; i < n; i++) {
            FlexItem &it = items[i];
            if(!it.grow) continue;
            int32_t size = (int32_t)((int64_t)free * it.grow / grow_left);
            free -= size;
            grow_left -= it.grow;
            it.main_size = size + item_margin(it.obj, row, true) + item_margin(it.obj, row, false);
            if(row) {
                it.obj->w_layout = 1;
                set_size_px(it.obj, size, lv_obj_get_height(it.obj));
            } else {
                it.obj->h_layout = 1;
                set_size_px(it.obj, lv_obj_get_width(it.obj), size);
            }
        }
    }
    int32_t used = gaps;
    for(uint32_t i = 0; i < n; i++) used += items[i].main_size;
    int32_t start, extra_gap;
    place_free_space(grow_sum ? LV_FLEX_ALIGN_START : main_place, max_main - used, n, &start, &extra_gap);
    int32_t pos = start;
    for(uint32_t i = 0; i < n; i++) {
        FlexItem &it = items[i];
        int32_t cross_free = track_cross - it.cross_size;
        int32_t cross_ofs = 0;
        if(cross_place == LV_FLEX_ALIGN_END) cross_ofs = cross_free;
        else if(cross_place == LV_FLEX_ALIGN_CENTER) cross_ofs = cross_free / 2;
        int32_t main_at = pos + item_margin(it.obj, row, true);
        int32_t cross_at = track_pos + cross_ofs + item_margin(it.obj, !row, true);
        if(row) lv_obj_move_to(it.obj, main_at, cross_at);
        else lv_obj_move_to(it.obj, cross_at, main_at);
        pos += it.main_size + gap + extra_gap;
    }
    (void)cont;
}

void flex_apply(lv_obj_t *cont) {
    lv_flex_flow_t flow = lv_obj_get_style_flex_flow(cont, 0);
    bool row = (flow & LV_FLEX_COLUMN) == 0;
    bool wrap = (flow & LV_FLEX_WRAP) != 0;
    bool reverse = (flow & LV_FLEX_REVERSE) != 0;
    lv_flex_align_t main_place = lv_obj_get_style_flex_main_place(cont, 0);
    lv_flex_align_t cross_place = lv_obj_get_style_flex_cross_place(cont, 0);
    lv_flex_align_t track_place = lv_obj_get_style_flex_track_place(cont, 0);
    int32_t main_gap = row ? lv_obj_get_style_pad_column(cont, 0) : lv_obj_get_style_pad_row(cont, 0);
    int32_t track_gap = row ? lv_obj_get_style_pad_row(cont, 0) : lv_obj_get_style_pad_column(cont, 0);
    bool main_content = (row ? lv_obj_get_style_width(cont, 0) : lv_obj_get_style_height(cont, 0)) == LV_SIZE_CONTENT;
    int32_t max_main = main_content ? LV_COORD_MAX : (row ? lv_obj_get_content_width(cont) : lv_obj_get_content_height(cont));
    int32_t cont_cross = row ? lv_obj_get_content_height(cont) : lv_obj_get_content_width(cont);

    uint32_t n = 0;
    for(uint32_t i = 0; i < cont->child_cnt; i++)
        if(!is_floating_or_ignored(cont->children[i])) n++;
    if(n == 0) {
        lv_obj_send_event(cont, LV_EVENT_LAYOUT_CHANGED, nullptr);
        return;
    }
    auto *items = static_cast<FlexItem *>(lv_malloc(n * sizeof(FlexItem)));
    LV_ASSERT_MALLOC(items);
    uint32_t k = 0;
    for(uint32_t j = 0; j < cont->child_cnt; j++) {
        uint32_t i = reverse ? cont->child_cnt - 1 - j : j;
        lv_obj_t *c = cont->children[i];
        if(is_floating_or_ignored(c)) continue;
        uint8_t grow = max_main == LV_COORD_MAX ? 0 : lv_obj_get_style_flex_grow(c, 0);
        if(!grow) {
            // An item no longer grown takes its style size again.
            if(row && c->w_layout) {
                c->w_layout = 0;
                lv_obj_refr_size(c);
            } else if(!row && c->h_layout) {
                c->h_layout = 0;
                lv_obj_refr_size(c);
            }
        }
        int32_t main = (row ? lv_obj_get_width(c) : lv_obj_get_height(c)) + item_margin(c, row, true) +
                       item_margin(c, row, false);
        int32_t cross = (row ? lv_obj_get_height(c) : lv_obj_get_width(c)) + item_margin(c, !row, true) +
                        item_margin(c, !row, false);
        items[k++] = FlexItem{c, main, cross, grow};
    }

    // Tracks: split where a wrapped row would overflow.
    struct Track {
        uint32_t first, count;
        int32_t cross;
    };
    Track *tracks = static_cast<Track *>(lv_malloc(n * sizeof(Track)));
    LV_ASSERT_MALLOC(tracks);
    uint32_t track_cnt = 0;
    for(uint32_t i = 0; i < n;) {
        Track t{i, 0, 0};
        int32_t used = 0;
        while(i < n) {
            int32_t add = items[i].main_size + (t.count ? main_gap : 0);
            bool new_track = t.count && (lv_obj_has_flag(items[i].obj, LV_OBJ_FLAG_FLEX_IN_NEW_TRACK) ||
                                         (wrap && !items[i].grow && used + add > max_main));
            if(new_track) break;
            used += add;
            if(items[i].cross_size > t.cross) t.cross = items[i].cross_size;
            t.count++;
            i++;
        }
        tracks[track_cnt++] = t;
    }
    // A single track without wrapping spans the whole cross size.
    if(!wrap && track_cnt == 1 && tracks[0].cross < cont_cross) tracks[0].cross = cont_cross;
    int32_t total_cross = track_gap * (int32_t)(track_cnt - 1);
    for(uint32_t t = 0; t < track_cnt; t++) total_cross += tracks[t].cross;
    int32_t track_start, track_extra;
    place_free_space(track_place, cont_cross - total_cross, track_cnt, &track_start, &track_extra);
    int32_t track_pos = track_start;
    int32_t line_main = max_main == LV_COORD_MAX ? 0 : max_main;
    for(uint32_t t = 0; t < track_cnt; t++) {
        int32_t track_main = line_main;
        if(max_main == LV_COORD_MAX) {
            track_main = main_gap * (int32_t)(tracks[t].count - 1);
            for(uint32_t i = 0; i < tracks[t].count; i++) track_main += items[tracks[t].first + i].main_size;
        }
        flex_place_track(cont, items + tracks[t].first, tracks[t].count, row, track_main, main_gap, track_pos,
                         tracks[t].cross, main_place, cross_place);
        track_pos += tracks[t].cross + track_gap + track_extra;
    }
    lv_free(tracks);
    lv_free(items);
    lv_obj_send_event(cont, LV_EVENT_LAYOUT_CHANGED, nullptr);
}

void layout_update_core(lv_obj_t *obj) {
    for(uint32_t i = 0; i < obj->child_cnt; i++) layout_update_core(obj->children[i]);
    if(!obj->layout_inv) return;
    obj->layout_inv = 0;
    lv_obj_refr_size(obj);
    lv_obj_refr_pos(obj);
    if(obj->child_cnt && lv_obj_get_style_layout(obj, 0) == LV_LAYOUT_FLEX) flex_apply(obj);
}

} // namespace

void lv_obj_update_layout(const lv_obj_t *obj) {
    lv_obj_t *scr = lv_obj_get_screen(obj);
    // Sizes feed positions and back (content sizes, grown items): repeat
    // until nothing is dirty; a cycle that never settles is cut short.
    for(uint32_t round = 0; scr->scr_layout_inv && round < 32; round++) {
        scr->scr_layout_inv = 0;
        layout_update_core(scr);
    }
}

/* ---- Scrolling ---- */

void lv_obj_set_scrollbar_mode(lv_obj_t *obj, lv_scrollbar_mode_t mode) {
    obj->scrollbar_mode = mode;
    lv_obj_invalidate(obj);
}
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t *obj) { return (lv_scrollbar_mode_t)obj->scrollbar_mode; }
void lv_obj_set_scroll_dir(lv_obj_t *obj, lv_dir_t dir) { obj->scroll_dir = dir; }
lv_dir_t lv_obj_get_scroll_dir(const lv_obj_t *obj) { return (lv_dir_t)obj->scroll_dir; }
void lv_obj_set_scroll_snap_x(lv_obj_t *obj, lv_scroll_snap_t align) { obj->scroll_snap_x = align; }
void lv_obj_set_scroll_snap_y(lv_obj_t *obj, lv_scroll_snap_t align) { obj->scroll_snap_y = align; }
lv_scroll_snap_t lv_obj_get_scroll_snap_x(const lv_obj_t *obj) { return (lv_scroll_snap_t)obj->scroll_snap_x; }
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t *obj) { return (lv_scroll_snap_t)obj->scroll_snap_y; }
/* scroll holds how far the content moved (negative when scrolled down). */
int32_t lv_obj_get_scroll_x(const lv_obj_t *obj) { return -obj->scroll.x; }
int32_t lv_obj_get_scroll_y(const lv_obj_t *obj) { return -obj->scroll.y; }
int32_t lv_obj_get_scroll_top(const lv_obj_t *obj) { return -obj->scroll.y; }
int32_t lv_obj_get_scroll_left(const lv_obj_t *obj) { return -obj->scroll.x; }

static int32_t scroll_end_distance(const lv_obj_t *obj, bool horizontal) {
    int32_t child_res = LV_COORD_MIN;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        const lv_obj_t *c = obj->children[i];
        if(lv_obj_has_flag_any(c, LV_OBJ_FLAG_HIDDEN | LV_OBJ_FLAG_FLOATING)) continue;
        int32_t e = horizontal ? c->coords.x2 + lv_obj_get_style_margin_right(c, 0)
                               : c->coords.y2 + lv_obj_get_style_margin_bottom(c, 0);
        if(e > child_res) child_res = e;
    }
    int32_t bw = border_width(obj);
    int32_t pad_end = horizontal ? lv_obj_get_style_pad_right(obj, 0) : lv_obj_get_style_pad_bottom(obj, 0);
    int32_t pad_start = horizontal ? lv_obj_get_style_pad_left(obj, 0) : lv_obj_get_style_pad_top(obj, 0);
    if(child_res != LV_COORD_MIN) child_res -= (horizontal ? obj->coords.x2 : obj->coords.y2) - pad_end - bw;
    int32_t self = horizontal ? lv_obj_get_self_width(obj) : lv_obj_get_self_height(obj);
    int32_t size = horizontal ? lv_obj_get_width(obj) : lv_obj_get_height(obj);
    self = self - (size - pad_start - pad_end - 2 * bw) - (horizontal ? -obj->scroll.x : -obj->scroll.y);
    return child_res > self ? child_res : self;
}

int32_t lv_obj_get_scroll_bottom(const lv_obj_t *obj) { return scroll_end_distance(obj, false); }
int32_t lv_obj_get_scroll_right(const lv_obj_t *obj) { return scroll_end_distance(obj, true); }

static void scroll_move(lv_obj_t *obj, int32_t dx, int32_t dy) {
    if(dx == 0 && dy == 0) return;
    obj->scroll.x += dx;
    obj->scroll.y += dy;
    lv_obj_move_children_by(obj, dx, dy, true);
    lv_obj_send_event(obj, LV_EVENT_SCROLL, nullptr);
    lv_obj_invalidate(obj);
}

static void scroll_anim_x(void *var, int32_t v) {
    lv_obj_t *obj = static_cast<lv_obj_t *>(var);
    scroll_move(obj, v - obj->scroll.x, 0);
}

static void scroll_anim_y(void *var, int32_t v) {
    lv_obj_t *obj = static_cast<lv_obj_t *>(var);
    scroll_move(obj, 0, v - obj->scroll.y);
}

static void scroll_anim_done(lv_anim_t *a) {
    lv_obj_send_event(static_cast<lv_obj_t *>(a->var), LV_EVENT_SCROLL_END, nullptr);
}

static void scroll_one_axis(lv_obj_t *obj, int32_t d, bool horizontal, lv_anim_enable_t anim_en) {
    if(d == 0) return;
    lv_anim_exec_xcb_t exec = horizontal ? scroll_anim_x : scroll_anim_y;
    int32_t from = horizontal ? obj->scroll.x : obj->scroll.y;
    if(anim_en == LV_ANIM_ON) {
        lv_anim_t a;
        lv_anim_init(&a);
        lv_anim_set_var(&a, obj);
        lv_anim_set_exec_cb(&a, exec);
        lv_anim_set_values(&a, from, from + d);
        lv_anim_set_duration(&a, lv_anim_speed_to_time(lv_display_get_horizontal_resolution(lv_obj_get_display(obj)),
                                                       0, d));
        lv_anim_set_path_cb(&a, lv_anim_path_ease_out);
        lv_anim_set_completed_cb(&a, scroll_anim_done);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, &a);
        if(a.duration > 0) {
            lv_anim_start(&a);
            return;
        }
        // A zero duration asked for by SCROLL_BEGIN jumps at once.
        lv_anim_delete(obj, exec);
    } else {
        lv_anim_delete(obj, exec);
        lv_obj_send_event(obj, LV_EVENT_SCROLL_BEGIN, nullptr);
    }
    if(horizontal) scroll_move(obj, d, 0);
    else scroll_move(obj, 0, d);
    lv_obj_send_event(obj, LV_EVENT_SCROLL_END, nullptr);
}

void lv_obj_scroll_by(lv_obj_t *obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    scroll_one_axis(obj, dx, true, anim_en);
    scroll_one_axis(obj, dy, false, anim_en);
}

void lv_obj_scroll_by_bounded(lv_obj_t *obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    if(dx < 0) {
        int32_t right = lv_obj_get_scroll_right(obj);
        if(-dx > right) dx = right > 0 ? -right : 0;
    } else if(dx > 0) {
        int32_t left = lv_obj_get_scroll_left(obj);
        if(dx > left) dx = left > 0 ? left : 0;
    }
    if(dy < 0) {
        int32_t bottom = lv_obj_get_scroll_bottom(obj);
        if(-dy > bottom) dy = bottom > 0 ? -bottom : 0;
    } else if(dy > 0) {
        int32_t top = lv_obj_get_scroll_top(obj);
        if(dy > top) dy = top > 0 ? top : 0;
    }
    lv_obj_scroll_by(obj, dx, dy, anim_en);
}

void lv_obj_scroll_to(lv_obj_t *obj, int32_t x, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_to_x(obj, x, anim_en);
    lv_obj_scroll_to_y(obj, y, anim_en);
}

void lv_obj_scroll_to_x(lv_obj_t *obj, int32_t x, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, lv_obj_get_scroll_x(obj) - x, 0, anim_en);
}

void lv_obj_scroll_to_y(lv_obj_t *obj, int32_t y, lv_anim_enable_t anim_en) {
    lv_obj_scroll_by(obj, 0, lv_obj_get_scroll_y(obj) - y, anim_en);
}

/* How far `parent` must scroll its content (dx, dy) to show `area`. */
static void scroll_area_into_view(lv_obj_t *parent, const lv_area_t *area, lv_anim_enable_t anim_en) {
    lv_area_t c;
    lv_obj_get_content_coords(parent, &c);
    int32_t dy = 0;
    switch(parent->scroll_snap_y) {
        case LV_SCROLL_SNAP_START: dy = c.y1 - area->y1; break;
        case LV_SCROLL_SNAP_END: dy = c.y2 - area->y2; break;
        case LV_SCROLL_SNAP_CENTER: dy = (c.y1 + c.y2) / 2 - (area->y1 + area->y2) / 2; break;
        default:
            if(area->y1 < c.y1) dy = c.y1 - area->y1;
            else if(area->y2 > c.y2) dy = c.y2 - area->y2;
            break;
    }
    int32_t dx = 0;
    switch(parent->scroll_snap_x) {
        case LV_SCROLL_SNAP_START: dx = c.x1 - area->x1; break;
        case LV_SCROLL_SNAP_END: dx = c.x2 - area->x2; break;
        case LV_SCROLL_SNAP_CENTER: dx = (c.x1 + c.x2) / 2 - (area->x1 + area->x2) / 2; break;
        default:
            if(area->x1 < c.x1) dx = c.x1 - area->x1;
            else if(area->x2 > c.x2) dx = c.x2 - area->x2;
            break;
    }
    if(!(parent->scroll_dir & LV_DIR_HOR)) dx = 0;
    if(!(parent->scroll_dir & LV_DIR_VER)) dy = 0;
    lv_obj_scroll_by(parent, dx, dy, anim_en);
}

void lv_obj_scroll_to_view(lv_obj_t *obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    lv_obj_t *parent = obj->parent;
    while(parent && !lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) parent = parent->parent;
    if(parent) scroll_area_into_view(parent, &obj->coords, anim_en);
}

void lv_obj_scroll_to_view_recursive(lv_obj_t *obj, lv_anim_enable_t anim_en) {
    lv_obj_update_layout(obj);
    for(lv_obj_t *child = obj, *parent = obj->parent; parent; child = parent, parent = parent->parent) {
        if(lv_obj_has_flag(parent, LV_OBJ_FLAG_SCROLLABLE)) scroll_area_into_view(parent, &child->coords, anim_en);
    }
}

bool lv_obj_is_scrolling(const lv_obj_t *obj) {
    return lv_anim_get(const_cast<lv_obj_t *>(obj), scroll_anim_x) || lv_anim_get(const_cast<lv_obj_t *>(obj), scroll_anim_y);
}

void lv_obj_update_snap(lv_obj_t *obj, lv_anim_enable_t anim_en) {
    if(obj->scroll_snap_y == LV_SCROLL_SNAP_NONE && obj->scroll_snap_x == LV_SCROLL_SNAP_NONE) return;
    for(uint32_t i = 0; i < obj->child_cnt; i++) {
        lv_obj_t *c = obj->children[i];
        if(lv_obj_has_flag(c, LV_OBJ_FLAG_SNAPPABLE) && lv_obj_has_state(c, LV_STATE_FOCUSED)) {
            scroll_area_into_view(obj, &c->coords, anim_en);
            return;
        }
    }
}

/* ---- Groups ---- */

lv_group_t *lv_group_create(void) {
    auto *g = static_cast<lv_group_t *>(lv_malloc_zeroed(sizeof(lv_group_t)));
    LV_ASSERT_MALLOC(g);
    g->wrap = 1;
    return g;
}

void lv_group_delete(lv_group_t *group) {
    for(uint32_t i = 0; i < group->obj_cnt; i++) group->objs[i]->group_p = nullptr;
    lv_free(group->objs);
    if(lv_global.group_default == group) lv_global.group_default = nullptr;
    lv_free(group);
}

void lv_group_set_default(lv_group_t *group) { lv_global.group_default = group; }
lv_group_t *lv_group_get_default(void) { return lv_global.group_default; }

static void focus_change(lv_group_t *g, lv_obj_t *to) {
    lv_obj_t *from = g->obj_focus;
    if(from == to) return;
    g->obj_focus = to;
    if(from) {
        lv_obj_remove_state(from, LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
        if(lv_obj_send_event(from, LV_EVENT_DEFOCUSED, g) != LV_RESULT_OK) return;
    }
    if(to) {
        lv_obj_add_state(to, LV_STATE_FOCUSED);
        if(lv_obj_send_event(to, LV_EVENT_FOCUSED, g) != LV_RESULT_OK) return;
        if(lv_obj_has_flag(to, LV_OBJ_FLAG_SCROLL_ON_FOCUS)) lv_obj_scroll_to_view_recursive(to, LV_ANIM_ON);
    }
    if(g->focus_cb) g->focus_cb(g);
}

void lv_group_add_obj(lv_group_t *group, lv_obj_t *obj) {
    if(obj->group_p == group) return;
    if(obj->group_p) lv_group_remove_obj(obj);
    auto *arr = static_cast<lv_obj_t **>(lv_realloc(group->objs, (group->obj_cnt + 1) * sizeof(lv_obj_t *)));
    LV_ASSERT_MALLOC(arr);
    group->objs = arr;
    group->objs[group->obj_cnt++] = obj;
    obj->group_p = group;
    // The first object of a group takes the focus.
    if(group->obj_cnt == 1) focus_change(group, obj);
}

void lv_group_remove_obj(lv_obj_t *obj) {
    lv_group_t *g = obj->group_p;
    if(!g) return;
    if(g->obj_focus == obj) {
        // Losing the focused object moves the focus on, as LVGL does.
        g->obj_focus = nullptr;
        obj->state &= (lv_state_t)~(LV_STATE_FOCUSED | LV_STATE_FOCUS_KEY | LV_STATE_EDITED);
    }
    for(uint32_t i = 0; i < g->obj_cnt; i++) {
        if(g->objs[i] == obj) {
            memmove(&g->objs[i], &g->objs[i + 1], (g->obj_cnt - i - 1) * sizeof(lv_obj_t *));
            g->obj_cnt--;
            break;
        }
    }
    obj->group_p = nullptr;
    if(!g->obj_focus && g->obj_cnt && !obj->is_deleting) focus_change(g, g->objs[0]);
}

void lv_group_remove_all_objs(lv_group_t *group) {
    if(group->obj_focus) focus_change(group, nullptr);
    for(uint32_t i = 0; i < group->obj_cnt; i++) group->objs[i]->group_p = nullptr;
    group->obj_cnt = 0;
}

void lv_group_focus_obj(lv_obj_t *obj) {
    lv_group_t *g = obj ? obj->group_p : nullptr;
    if(!g || g->frozen) return;
    focus_change(g, obj);
}

static bool focusable(const lv_obj_t *obj) {
    for(const lv_obj_t *o = obj; o; o = o->parent)
        if(lv_obj_has_flag(o, LV_OBJ_FLAG_HIDDEN)) return false;
    return !lv_obj_has_state(obj, LV_STATE_DISABLED);
}

static void focus_step(lv_group_t *g, int32_t dir) {
    if(g->frozen || g->obj_cnt == 0) return;
    int32_t n = (int32_t)g->obj_cnt;
    int32_t cur = -1;
    for(int32_t i = 0; i < n; i++)
        if(g->objs[i] == g->obj_focus) cur = i;
    for(int32_t step = 1; step <= n; step++) {
        int32_t i = cur < 0 ? (dir > 0 ? step - 1 : n - step) : cur + dir * step;
        if(i < 0 || i >= n) {
            if(!g->wrap) return;
            i = ((i % n) + n) % n;
        }
        if(g->objs[i] == g->obj_focus) return;
        if(focusable(g->objs[i])) {
            focus_change(g, g->objs[i]);
            return;
        }
    }
}

void lv_group_focus_next(lv_group_t *group) { focus_step(group, 1); }
void lv_group_focus_prev(lv_group_t *group) { focus_step(group, -1); }
void lv_group_focus_freeze(lv_group_t *group, bool en) { group->frozen = en; }
lv_obj_t *lv_group_get_focused(const lv_group_t *group) { return group ? group->obj_focus : nullptr; }
void lv_group_set_wrap(lv_group_t *group, bool en) { group->wrap = en; }
bool lv_group_get_wrap(lv_group_t *group) { return group->wrap; }

void lv_group_set_editing(lv_group_t *group, bool edit) {
    group->editing = edit;
    if(group->obj_focus) lv_obj_set_state(group->obj_focus, LV_STATE_EDITED, edit);
}

bool lv_group_get_editing(const lv_group_t *group) { return group->editing; }
void lv_group_set_focus_cb(lv_group_t *group, lv_group_focus_cb_t focus_cb) { group->focus_cb = focus_cb; }
uint32_t lv_group_get_obj_count(lv_group_t *group) { return group->obj_cnt; }
lv_obj_t *lv_group_get_obj_by_index(lv_group_t *group, uint32_t index) {
    return index < group->obj_cnt ? group->objs[index] : nullptr;
}
lv_group_t *lv_obj_get_group(const lv_obj_t *obj) { return obj->group_p; }

} // extern "C"

namespace {

void obj_event_cb(const lv_obj_class_t *class_p, lv_event_t *e) {
    (void)class_p;
    lv_obj_t *obj = lv_event_get_current_target_obj(e);
    switch(lv_event_get_code(e)) {
        case LV_EVENT_DRAW_MAIN: {
            lv_draw_rect_dsc_t dsc;
            lv_draw_rect_dsc_init(&dsc);
            lv_obj_init_draw_rect_dsc(obj, LV_PART_MAIN, &dsc);
            lv_draw_rect(lv_event_get_layer(e), &dsc, &obj->coords);
            break;
        }
        case LV_EVENT_SIZE_CHANGED:
            // Children sized or placed from this object's size follow it.
            for(uint32_t i = 0; i < obj->child_cnt; i++) lv_obj_mark_layout_as_dirty(obj->children[i]);
            if(lv_obj_get_style_layout(obj, 0) != LV_LAYOUT_NONE) lv_obj_mark_layout_as_dirty(obj);
            break;
        case LV_EVENT_CHILD_CHANGED: {
            int32_t w = lv_obj_get_style_width(obj, 0), h = lv_obj_get_style_height(obj, 0);
            if(lv_obj_get_style_layout(obj, 0) != LV_LAYOUT_NONE || lv_obj_get_style_align(obj, 0) != LV_ALIGN_DEFAULT ||
               w == LV_SIZE_CONTENT || h == LV_SIZE_CONTENT)
                lv_obj_mark_layout_as_dirty(obj);
            break;
        }
        case LV_EVENT_STYLE_CHANGED:
            lv_obj_mark_layout_as_dirty(obj);
            lv_obj_refresh_ext_draw_size(obj);
            break;
        case LV_EVENT_REFR_EXT_DRAW_SIZE: {
            int32_t s = lv_obj_calculate_ext_draw_size(obj, LV_PART_MAIN);
            lv_event_set_ext_draw_size(e, s);
            break;
        }
        default: break;
    }
}

} // namespace

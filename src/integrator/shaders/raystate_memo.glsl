// Paged height sampling: the page table, the resident bricks of the page atlas and the coarse levels
// stand in for the resident height texture of the viewport.
uniform sampler2DArray pg_state_tex;
uniform sampler2DArray pg_memo_a;
uniform sampler2DArray pg_memo_b;
uniform sampler2DArray pg_low_height;
uniform sampler2D pg_coarse_height;
uniform sampler2D pg_page_table;
uniform ivec2 pg_source_size;
uniform int pg_query_index;
uniform int pg_bank;
uniform int pg_resume;
uniform int pg_iteration_budget;
uniform int pg_reset_query;
uniform int pg_primary_cached;
#ifdef BC_LEAF_BOUND_TEX
uniform sampler2DArray pg_leaf_bounds;
#endif
#ifdef PG_TIGHT_BOUNDS
uniform sampler2DArray pg_tight_low;
uniform sampler2D pg_tight_coarse;
#endif
#ifdef BC_PRECOMPUTED_BOUNDS
uniform int pg_precomputed_bounds;
#endif
#ifdef PG_GEO_MERGED
uniform sampler2DArray pg_geo_merged_low;
uniform sampler2D pg_geo_merged_coarse;
#endif
#ifdef PG_ANCESTOR_SEED
uniform sampler2DArray pg_ancestors_seed;
uniform float pg_seed_top;
#endif
vec4 pg_s[7];
vec4 pg_radiance;
// The brick: the page the walk selected last (atlas layer and core origin in samples).
int pg_brick_layer=0;
ivec2 pg_brick_core=ivec2(0);
int pg_across(){return (pg_source_size.x+511)/512;}
// Atlas slot of a page; negative when the page is not resident.
float pg_page_slot(int page){
  if(page<0) return -1.;
  int across=pg_across();
  return texelFetch(pg_page_table,ivec2(page%across,page/across),0).x-1.;
}
// Column and row of the page of a position; the page table's texel of that page.
ivec2 pg_page_cell(vec2 p){return ivec2(floor(clamp(p,vec2(0.),vec2(pg_source_size)-1.)/512.));}
int pg_cell_page(vec2 p){
  ivec2 cell=pg_page_cell(p);
  return cell.y*pg_across()+cell.x;
}
float pg_raw(vec2 p,float level){
  p=clamp(p,vec2(0.),vec2(pg_source_size)-1.);
  if(level>=4.5)
    return textureLod(pg_coarse_height,((p+.5)/32.)/vec2(textureSize(pg_coarse_height,0)),level-5.).x;
  return textureLod(pg_low_height,vec3((p-vec2(pg_brick_core)+64.5)/640.,float(pg_brick_layer)),level).x;
}
// pg_raw by texel fetches at a whole level, for samples of the brick's page and its apron (all that
// the program's height reads ask for), where the two give the same texel. Both textures are read
// (the level is per ray), each at an index inside it.
float pg_fetch(vec2 p,float level){
  p=clamp(p,vec2(0.),vec2(pg_source_size)-1.);
  ivec2 c=ivec2(floor(p+.5));
  int l=int(level);
  int low=min(l,4);
  int coarse=max(l-5,0);
  float a=texelFetch(pg_low_height,ivec3(clamp((c-pg_brick_core+64)>>low,ivec2(0),ivec2((640>>low)-1)),pg_brick_layer),low).x;
  float b=texelFetch(pg_coarse_height,(c>>5)>>coarse,coarse).x;
  return level>=4.5?b:a;
}
// The texture's side is a power of two: multiplying by it undoes the coordinate exactly.
vec4 pg_texture_mipmap(vec2 uv,float level){return vec4(pg_fetch(uv*(1./mipmap_tex_inv_size)-.5,level));}
vec4 pg_memo(sampler2DArray memo,int query){return texelFetch(memo,ivec3(ivec2(gl_FragCoord.xy),query),0);}
#ifdef BC_LEAF_BOUND_TEX
float pg_leaf_raw(vec2 cell){
  return texelFetch(pg_leaf_bounds,ivec3(ivec2(cell)-pg_brick_core+64,pg_brick_layer),0).x;
}
#endif
#ifdef PG_TIGHT_BOUNDS
float pg_tight_raw(vec2 cell,float level){
  ivec2 c=ivec2(clamp(cell,vec2(0.),vec2(pg_source_size)-1.));
  int l=int(level);
  if(level>=4.5) return texelFetch(pg_tight_coarse,c>>l,l-5).x;
  return texelFetch(pg_tight_low,ivec3((c-pg_brick_core+64)>>l,pg_brick_layer),l-1).x;
}
#endif
#ifdef BC_PRECOMPUTED_BOUNDS
float pg_bound_raw(vec2 cell,float level){
  ivec2 c=ivec2(cell);
  int l=int(level);
  if(level>=4.5) return texelFetch(pg_coarse_height,c>>l,l-5).x;
  return texelFetch(pg_low_height,ivec3((c-pg_brick_core+64)>>l,pg_brick_layer),l).x;
}
#endif
#ifdef PG_GEO_MERGED
bool pg_geo_merged_valid(vec2 cell,float level){
  ivec2 c=ivec2(cell);
  int l=int(level);
  if(level>=4.5){
    ivec2 i=c>>l;
    return all(greaterThanEqual(i,ivec2(0)))&&all(lessThan(i,textureSize(pg_geo_merged_coarse,l-5)));
  }
  ivec2 i=(c-pg_brick_core+64)>>l;
  return all(greaterThanEqual(i,ivec2(0)))&&all(lessThan(i,textureSize(pg_geo_merged_low,l-1).xy));
}
float pg_geo_merged_raw(vec2 cell,float level){
  ivec2 c=ivec2(cell);
  int l=int(level);
  if(level>=4.5) return texelFetch(pg_geo_merged_coarse,c>>l,l-5).x;
  return texelFetch(pg_geo_merged_low,ivec3((c-pg_brick_core+64)>>l,pg_brick_layer),l-1).x;
}
#endif
#ifdef PG_BILINEAR_LEAF_GATHER
// The 2 x 2 raw heights (p, p + x, p + y, p + x + y) of the leaf at integral p by one gather, when
// they lie side by side inside the current brick.
bool pg_leaf_gather_raw(vec2 p,vec2 offset,out vec4 H){
  H=vec4(0.);
  if(p!=floor(p)) return false;
  vec2 size=vec2(pg_source_size)-1.;
  vec2 lo=clamp(p-offset,vec2(0.),size);
  vec2 hi=clamp(p+1.-offset,vec2(0.),size);
  if(hi-lo!=vec2(1.)) return false;
  ivec2 local=ivec2(lo)-pg_brick_core+64;
  if(any(lessThan(local,ivec2(0)))||any(greaterThan(local,ivec2(638)))) return false;
  vec4 g=textureGather(pg_low_height,vec3((vec2(local)+1.)/640.,float(pg_brick_layer)));
  H=vec4(g.w,g.z,g.x,g.y);
  return true;
}
#endif

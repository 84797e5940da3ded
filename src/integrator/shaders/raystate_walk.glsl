// Resumable paged walk over the min-max height hierarchy. A walk pauses only at a complete iteration
// boundary: on a page that is not resident, or when its step budget is used up; its cursor then lies
// in layers 0..2 and the reason in layer 5.
float pg_leaf_height_transform(float h){
  h*=mipmap_size.z;
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;
}
#ifdef PG_BILINEAR_LEAF_GATHER
vec4 pg_leaf_heights(vec2 p){
  vec4 raw;
  if(pg_leaf_gather_raw(p,pg_logical_offset(),raw))
    return vec4(pg_leaf_height_transform(raw.x),pg_leaf_height_transform(raw.y),pg_leaf_height_transform(raw.z),
                pg_leaf_height_transform(raw.w));
  return vec4(heightLod(p,0.),heightLod(p+vec2(1.,0.),0.),heightLod(p+vec2(0.,1.),0.),heightLod(p+vec2(1.,1.),0.));
}
#endif
#ifdef PG_ANCESTOR_SEED
// A fresh walk may start below its ancestors when the seed maximum of its 16 x 16 block lies above the
// ray start: every ancestor would only have descended at the same position.
void pg_seed_start(vec3 o,vec3 dir,vec2 e,vec2 i_pos,inout float lod){
  if(!(mipmap_size.z>=0.)||isinf(mipmap_size.z)) return;
#ifdef OPT_LEVEL
  if(!(mipmap_step>0.)||isinf(mipmap_step)) return;
#endif
  if(lod<4.||lod>pg_seed_top||!(e.x<e.y)) return;
  float z0=o.z+dir.z*e.x;
  if(isnan(z0)||isinf(z0)) return;
  vec2 seed_cell=floor(i_pos/16.)*16.;
  int page=pg_cell_page(seed_cell-pg_logical_offset());
  float slot=pg_page_slot(page);
  if(slot<0.) return;
  int across=pg_across();
  ivec2 core=ivec2(page%across,page/across)*512;
  ivec3 size=textureSize(pg_ancestors_seed,0);
  ivec2 index=(ivec2(seed_cell)-core+64)/16;
  if(any(lessThan(index,ivec2(0)))||any(greaterThanEqual(index,size.xy))||int(slot)>=size.z) return;
  float seed=pg_leaf_height_transform(texelFetch(pg_ancestors_seed,ivec3(index,int(slot)),0).x);
  float margin=max(1e-5,max(abs(z0),abs(seed))*7.62939453125e-6);
  if(seed>0.&&!isinf(seed)&&!isnan(seed)&&z0<seed-margin){
    pg_brick_layer=int(slot);
    pg_brick_core=core;
    lod=min(lod,3.);
  }
}
#endif
// Four, in a form the compiler cannot fold: mipmap_lod.y is never negative.
int pg_leaf_corners(){return mipmap_lod.y>=0.?4:0;}
// The corner heights (p, p + x, p + y, p + x + y) of the leaf at cell p, as heightLod reads them at
// level 0, the leaf level of every paged program, from the brick of p's page. The brick repeats the
// source's edge samples across its apron, which is what heightLod's clamps read there, so the corners
// are read unclamped: by one gather where the driver has it, else one corner a turn, in a loop the
// compiler cannot unroll, so that a step at which no ray of a group is at a leaf reads one corner.
vec4 pg_leaf_corner_heights(vec2 p){
  ivec2 local=ivec2(p-pg_logical_offset())-pg_brick_core+64;
  vec4 raw;
#ifdef PG_LEAF_GATHER
  vec4 g=textureGather(pg_low_height,vec3((vec2(local)+1.)/640.,float(pg_brick_layer)));
  raw=vec4(g.w,g.z,g.x,g.y);
#else
  for(int c=0;c<pg_leaf_corners();++c) raw[c]=texelFetch(pg_low_height,ivec3(local+ivec2(c&1,c>>1),pg_brick_layer),0).x;
#endif
  return vec4(pg_leaf_height_transform(raw.x),pg_leaf_height_transform(raw.y),pg_leaf_height_transform(raw.z),
              pg_leaf_height_transform(raw.w));
}
// Steps out of the cell through its nearer exit wall; ascends when the next cell has another parent.
void pg_walk_advance(vec3 o,vec3 dir,vec3 i_sign,vec2 t,float end,vec2 i_cell,vec2 i_end,float scale,inout vec2 e,
                     inout vec3 n,inout vec3 target,inout vec2 i_pos,inout float lod){
    e.x=end;
    n=vec3(-i_sign.xy*minMask2(t,end),0.);
    target=vec3(i_end,0.);
    vec2 next=clamp(floor(o.xy+dir.xy*e.x),i_cell,i_cell+scale-1.)-n.xy;
    // Cell sides are powers of two: products with their inverse are the exact quotients.
    float parent_inv=.5/scale;
    if(any(notEqual(floor(i_pos*parent_inv),floor(next*parent_inv)))) lod+=1.;
    i_pos=next;
}
#ifdef WP_PROFILE
#define WP_COUNT(i) wp_local[i]+=1u
#define WP_FLUSH() if(wp_selected)wp_flush(visibility,wp_local)
#else
#define WP_COUNT(i)
#define WP_FLUSH()
#endif
#ifdef WP_CLOCK
#define WPC_END() if(wpc_selected)wpc_record(visibility?2u:1u,wpc_start,clock2x32ARB())
#else
#define WPC_END()
#endif
#ifdef WP_CAPTURE
#define WPCAP_END(done) wpcap_end(wpcap_record,done,distance,normal,id,att,wp_local[2],wp_local[3])
#else
#define WPCAP_END(done)
#endif
// Diagnostic hooks at every return of the walk; they never change its state or result.
#define PG_WALK_END(done) WPC_END();WPCAP_END(done);VPD_END(done);WP_FLUSH()
bool pg_walk(vec3 o,vec3 dir,vec2 interval,bool visibility,out float distance,out vec3 normal,out vec2 id,out float att){
#ifdef WP_PROFILE
    uint wp_local[6]=uint[6](0u,0u,0u,0u,0u,0u);
    bool wp_selected=wp_sampled();
#endif
#ifdef WP_CLOCK
    bool wpc_selected=wpc_sampled();
    uvec2 wpc_start=wpc_selected?clock2x32ARB():uvec2(0u);
#endif
#ifdef WP_CAPTURE
    int wpcap_record=wp_selected?wpcap_begin(o,dir,interval,visibility):-1;
#endif
// The probe's blocks stand right before this function, so its hooks are defined here.
#ifdef VPD_DIAGNOSTIC
    uint vpd_local[2]=uint[2](0u,0u);
    bool vpd_selected=vpd_sampled();
    int vpd_class=vpd_begin(vpd_selected,o,dir,interval,visibility);
#define VPD_COUNT(i) vpd_local[i]+=1u
#define VPD_END(done) vpd_end(vpd_selected,vpd_class,visibility,!(done),hit,vpd_local[0],vpd_local[1])
#else
#define VPD_COUNT(i)
#define VPD_END(done)
#endif
    vec3 inv=1./dir, i_next=step(0.,inv),i_sign=i_next*2.-1.;
    distance=interval.y;
    normal=vec3(0.);
    id=vec2(ID_AIR);
    att=1.;
    vec2 e;
    vec2 i_pos;
    float lod;
    vec3 n;
    vec3 target;
    if(pg_s[2].w>0.5){
        WP_COUNT(1);
        e=pg_s[0].xy;
        i_pos=pg_s[0].zw;
        lod=pg_s[1].x;
        n=pg_s[1].yzw;
        target=pg_s[2].xyz;
    }else{
        WP_COUNT(0);
        n=vec3(0.);
        e=ray_vs_aabb_ia(o,inv,interval,n,vol_bound[0],vol_bound[1]);
        target=mix(vol_bound[1],vol_bound[0],i_next);
        i_pos=clamp(floor(o.xy+dir.xy*e.x),vec2(0.),mipmap_size.xy-1.);
        lod=mipmap_lod.y;
#ifdef PG_ANCESTOR_SEED
        pg_seed_start(o,dir,e,i_pos,lod);
#endif
    }
    int cached_page=-1;
    int across=pg_across();
    bool hit=false;
    bool yielded=false;
    // Each pass of the outer loop walks to the next leaf whose bound the ray comes below, then tests
    // that leaf's surface: the inner loop carries no surface test.
    int iteration=0;
    while(iteration<4096){
    bool candidate=false;
    float scale=1.;
    vec2 i_cell=vec2(0.);
    vec2 i_end=vec2(0.);
    vec2 t=vec2(0.);
    float end=e.y;
    vec4 leaf_H=vec4(0.);
    for(;iteration<4096;++iteration){
        if(e.x>=e.y) break;
        lod=clamp(lod,mipmap_lod.x,mipmap_lod.y);
        scale=exp2i(lod);
        i_cell=floor(i_pos*(1./scale))*scale;
        if(iteration>=pg_iteration_budget){
            pg_s[5]=vec4(-1.,2.,visibility?1.:0.,0.);
            yielded=true;
            WP_COUNT(5);
            break;
        }
        if(lod<4.5){
            // The page's column and row address the page table and the brick: no division per step.
            ivec2 page_cell=pg_page_cell(i_cell-pg_logical_offset());
            int page=page_cell.y*across+page_cell.x;
            if(page!=cached_page){
                float slot=texelFetch(pg_page_table,page_cell,0).x-1.;
                if(slot<0.){
                    pg_s[5]=vec4(float(page),1.,visibility?1.:0.,0.);
                    yielded=true;
                    WP_COUNT(4);
                    break;
                }
                pg_brick_layer=int(slot);
                pg_brick_core=page_cell*512;
                cached_page=page;
            }
        }
        WP_COUNT(2);
        VPD_COUNT(0);
        i_end=i_cell+i_next.xy*scale;
        t=(i_end-o.xy)*inv.xy;
        t=mix(t,vec2(1e30),isnan(t));
        end=min(min(t.x,t.y),e.y);
        float z0=o.z+dir.z*e.x;
        float z1=o.z+dir.z*end;
        bool empty=false;
#ifdef PG_TIGHT_BOUNDS
        if(lod>=1.&&mipmap_size.z>=0.){
            float tight=pg_leaf_height_transform(pg_tight_raw(i_cell,lod));
            float margin=max(1e-5,max(max(abs(z0),abs(z1)),abs(tight))*7.62939453125e-6);
            empty=min(z0,z1)>tight+margin;
        }
#endif
        if(!empty){
#ifdef PRIM_BICUBIC
        // The surface's bound of the cell serves a leaf and any other node alike: one read a step.
        float bc_node=heightLod(i_pos,lod);
#endif
#ifndef PRIM_CUBE
        if(lod<=mipmap_lod.x){
#ifdef PRIM_BICUBIC
            vec4 H=vec4(bc_node);
#else
            vec4 H;
#ifdef PG_BILINEAR_LEAF_GATHER
            if(lod<0.5) H=pg_leaf_heights(i_pos); else
            for(int c=0;c<pg_leaf_corners();++c) H[c]=heightLod(i_pos+vec2(float(c&1),float(c>>1))*scale,lod);
#else
            H=pg_leaf_corner_heights(i_pos);
#endif
#endif
            float h=max4(H);
            if(h>0.&&min(z0,z1)<=h){
                WP_COUNT(3);
                VPD_COUNT(1);
                leaf_H=H;
                candidate=true;
                break;
            }
        }else
#endif
        {
#ifdef PG_GEO_MERGED
            float h=pg_geo_merged_valid(i_pos,lod)?pg_leaf_height_transform(pg_geo_merged_raw(i_pos,lod)):heightLod(i_pos,lod);
#elif defined(PRIM_BICUBIC)
            float h=bc_node;
#else
            float h=heightLod(i_pos,lod);
#endif
            if(h>0.){
                if(z0<=h){
                    if(lod<=mipmap_lod.x){att=0.;hit=true;break;}
                    lod-=1.;
                    continue;
                }
                if(z1<=h){
                    e.x=(h-o.z)*inv.z;
                    n=vec3(0.,0.,1.);
                    target=vec3(0.,0.,h);
                    i_pos=clamp(floor(o.xy+dir.xy*e.x),i_cell,i_cell+scale-1.);
                    if(lod<=mipmap_lod.x){att=0.;hit=true;break;}
                    lod-=1.;
                    continue;
                }
            }
        }
        }
        pg_walk_advance(o,dir,i_sign,t,end,i_cell,i_end,scale,e,n,target,i_pos,lod);
    }
    if(!candidate) break;
#ifndef PRIM_CUBE
    vec2 local_e=vec2(e.x,clamp(end,e.x,e.y));
    if(visibility){
        att=ray_vs_prim_shadow(o,dir,local_e,i_cell,leaf_H,scale);
        if(att<=0.){hit=true;break;}
    }else if(ray_vs_prim(o,dir,local_e,n,i_cell,leaf_H,scale,target)){
        e.x=local_e.x;
        hit=true;
        break;
    }
    pg_walk_advance(o,dir,i_sign,t,end,i_cell,i_end,scale,e,n,target,i_pos,lod);
    ++iteration;
#endif
    }
    // The 4096-step limit: whatever the last step did, the exact cursor survives.
    if(!hit&&!yielded&&e.x<e.y){
        pg_s[5]=vec4(-1.,2.,visibility?1.:0.,0.);
        yielded=true;
        WP_COUNT(5);
    }
    if(yielded){
        pg_s[0]=vec4(e,i_pos);
        pg_s[1]=vec4(lod,n);
        pg_s[2]=vec4(target,1.);
        PG_WALK_END(false);
        return false;
    }
    if(hit&&!visibility){
        id.y=ID_MAP;
        normal=n;
        distance=e.x;
        if(max3(abs(n))==1.) distance=plane_divide(dot(o,n),dot(target,n),dot(dir,n),distance);
    }
    PG_WALK_END(true);
    return true;
}
#undef WP_COUNT
#undef WP_FLUSH
#undef WPC_END
#undef WPCAP_END
#undef VPD_COUNT
#undef VPD_END
#undef PG_WALK_END
// Query memoisation of the replay form: each world or shadow query of one run takes the next ordinal.
int pg_ordinal=0;
bool pg_yield=false;
vec2 pg_world(vec3 o,vec3 dir,inout float d,inout vec3 n){
    if(pg_yield) return vec2(ID_AIR);
    int query=pg_ordinal;
    pg_ordinal++;
    if(query<pg_query_index){
        vec4 a=pg_memo(pg_memo_a,query);
        d=a.x;
        n=a.yzw;
        return pg_memo(pg_memo_b,query).xy;
    }
    if(query>pg_query_index){pg_yield=true;return vec2(ID_AIR);}
    if(query==0&&pg_primary_cached!=0){
        pg_s[3]=pg_memo(pg_memo_a,0);
        pg_s[4]=pg_memo(pg_memo_b,0);
        pg_s[5]=vec4(-1.,3.,0.,0.);
        d=pg_s[3].x;
        n=pg_s[3].yzw;
        return pg_s[4].xy;
    }
    if(pg_s[4].w>0.5){
        d=pg_s[3].x;
        n=pg_s[3].yzw;
        return pg_s[4].xy;
    }
    float dist;
    vec3 normal;
    vec2 id;
    float att;
    if(!pg_walk(o,dir,vec2(OFFSET,d),false,dist,normal,id,att)){pg_yield=true;return vec2(ID_AIR);}
#ifdef OPT_GROUND
    ray_vs_ground(o,dir,vec2(OFFSET,dist),dist,normal,id);
#endif
    d=dist;
    n=normal;
    pg_s[3]=vec4(d,n);
    pg_s[4]=vec4(id,1.,1.);
    pg_s[5]=vec4(-1.,3.,0.,0.);
    return id;
}
float pg_shadow(vec3 o,vec3 dir,float d){
    if(pg_yield) return 1.;
    int query=pg_ordinal;
    pg_ordinal++;
    if(query<pg_query_index) return pg_memo(pg_memo_b,query).z;
    if(query>pg_query_index){pg_yield=true;return 1.;}
    if(pg_s[4].w>0.5) return pg_s[4].z;
    if(d>0.) d=max(d-MIN,0.);
    float att=1.;
#ifdef OPT_GROUND
    att=ray_vs_ground_shadow(o,dir,vec2(OFFSET,d));
#endif
    if(att>0.){
        float dist;
        vec3 normal;
        vec2 id;
        if(!pg_walk(o,dir,vec2(OFFSET,d),true,dist,normal,id,att)){pg_yield=true;return 1.;}
    }
#ifdef OPT_FOG
    if(att>0.) att=expo_fog_att(o,dir,d);
#endif
    pg_s[3]=vec4(0.);
    pg_s[4]=vec4(0.,0.,att,1.);
    pg_s[5]=vec4(-1.,3.,1.,0.);
    return att;
}

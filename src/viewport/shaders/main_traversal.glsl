// A ray parallel to an axis that starts exactly on a cell wall of that axis gives 0 * inf; such a wall
// is never crossed.
// Hierarchical walk over the maximum levels of the height texture: start at the top level, descend
// where the ray comes below a level's bound, ascend when it crosses into another parent cell. Each
// pass of the outer loop walks to the next leaf whose bound the ray comes below and then tests the
// leaf's surface, so the walk's inner loop carries no surface test. With walk_any_hit the walk stops
// at the first leaf it cannot pass (the hit or miss of the closest-hit walk, but not its distance or
// normal).
bool walk_any_hit=false;
// Steps out of the cell through its nearer exit wall; ascends when the next cell has another parent.
void walk_advance(vec3 o,vec3 dir,vec3 i_sign,vec2 t,float end,vec2 i_cell,float s,inout vec2 e,inout vec3 n,
                  inout vec2 i_pos,inout float lod){
  e.x=end;
  n=t.x<=end?-i_sign.x*UNIT_X:-i_sign.y*UNIT_Y;
  vec2 next=clamp(floor(o.xy+dir.xy*e.x),i_cell,i_cell+s-1.0)-n.xy;
  // Cell sides are powers of two: products with their inverse are the exact quotients.
  float parent_inv=0.5/s;
  if(any(notEqual(floor(i_pos*parent_inv),floor(next*parent_inv)))) lod+=1.0;
  i_pos=next;
}
// The level a walk whose ray starts at height z in cell i_pos may start at. From the top the walk
// descends without moving along the ray while the start lies below the node's value, and a node's
// value is never below a value of its children (the levels are maxima). So where the start lies
// below its node one level above the leaves, the walk from the top would arrive there by descents
// alone, and starting there walks the same cells with the same values. Rays that leave a surface
// mostly start so.
float walk_start_level(vec2 i_pos,float z){
  float lod=mipmap_lod.y;
#ifndef PRIM_BICUBIC
  float l=mipmap_lod.x+1.0;
  if(l<mipmap_lod.y){
#ifdef WALK_BOUNDS
    float h=walk_height(i_pos,l,false);
#else
    float h=heightLod(i_pos,l);
#endif
    if(h>0.0&&z<=h) lod=l;
  }
#endif
  return lod;
}
void ray_vs_vox(vec3 o,vec3 dir,vec2 e,inout float out_d,inout vec3 out_n,inout vec2 out_id){
  vec3 inv=1.0/dir;
  vec3 i_next=vec3(greaterThanEqual(inv,vec3(0.0)));
  vec3 i_sign=2.0*i_next-1.0;
  vec3 n=vec3(0.0);
  e=ray_vs_aabb_ia(o,inv,e,n,vol_bound[0],vol_bound[1]);
  if(e.x>=e.y) return;
  vec3 target=mix(vol_bound[0],vol_bound[1],i_next);
  vec2 i_pos=clamp(floor(o.xy+dir.xy*e.x),vec2(0.0),mipmap_size.xy-1.0);
  float lod=walk_start_level(i_pos,o.z+dir.z*e.x);
  bool hit=false;
  int it=0;
  while(it<100000&&e.x<e.y){
    float s=1.0,end=e.y;
    vec2 i_cell=vec2(0.0),i_end=vec2(0.0),t=vec2(0.0);
    vec4 leaf_H=vec4(0.0);
    bool candidate=false;
    for(;it<100000&&e.x<e.y;it++){
      lod=clamp(lod,mipmap_lod.x,mipmap_lod.y);
      s=exp2i(lod);
      i_cell=floor(i_pos*(1.0/s))*s;
      i_end=i_cell+i_next.xy*s;
      t=(i_end-o.xy)*inv.xy;
      t=mix(t,vec2(1e30),isnan(t));
      end=min(min(t.x,t.y),e.y);
      float z0=o.z+dir.z*e.x;
      float z1=o.z+dir.z*end;
      bool leaf=lod<=mipmap_lod.x;
#ifdef WALK_BOUNDS
      float h=walk_height(i_pos,lod,leaf);
#endif
#ifdef PRIM_BICUBIC
      // heightLod is the surface's bound of the cell: one read serves a leaf and any other node.
      float h=heightLod(i_pos,lod);
#endif
#ifndef PRIM_CUBE
      if(leaf){
#ifdef WALK_BOUNDS
        float bound=h;
#else
        vec4 H=vec4(heightLod(i_pos,lod),heightLod(i_pos+vec2(s,0.0),lod),heightLod(i_pos+vec2(0.0,s),lod),heightLod(i_pos+vec2(s,s),lod));
        float bound=max4(H);
        leaf_H=H;
#endif
        if(bound>0.0&&min(z0,z1)<=bound){candidate=true;break;}
      }else
#endif
      {
#if !defined(WALK_BOUNDS)&&!defined(PRIM_BICUBIC)
        float h=heightLod(i_pos,lod);
#endif
        if(h>0.0&&z0<=h){
          if(leaf){hit=true;break;}
          lod-=1.0;
          continue;
        }
        if(h>0.0&&z1<=h){
          e.x=(h-o.z)/dir.z;
          n=UNIT_Z;
          target=vec3(0.0,0.0,h);
          i_pos=clamp(floor(o.xy+dir.xy*e.x),i_cell,i_cell+s-1.0);
          if(leaf){hit=true;break;}
          lod-=1.0;
          continue;
        }
      }
      walk_advance(o,dir,i_sign,t,end,i_cell,s,e,n,i_pos,lod);
      target=vec3(i_end,0.0);
    }
    if(!candidate) break;
#ifndef PRIM_CUBE
#ifdef WALK_BOUNDS
    leaf_H=vec4(heightLod(i_pos,lod),heightLod(i_pos+vec2(s,0.0),lod),heightLod(i_pos+vec2(0.0,s),lod),heightLod(i_pos+vec2(s,s),lod));
#endif
    vec2 ie=vec2(e.x,clamp(end,e.x,e.y));
#ifdef LAST_SEGMENT_VISIBILITY
    if(walk_any_hit){
      if(ray_vs_prim_shadow(o,dir,ie,i_cell,leaf_H,s)<0.5){hit=true;break;}
    }else
#endif
    if(ray_vs_prim(o,dir,ie,n,i_cell,leaf_H,s,target)){e.x=ie.x;hit=true;break;}
    walk_advance(o,dir,i_sign,t,end,i_cell,s,e,n,i_pos,lod);
    target=vec3(i_end,0.0);
    it++;
#endif
  }
  if(!hit) return;
  out_id.y=ID_MAP;
  out_n=n;
  out_d=e.x;
  if(max3(abs(n))==1.0&&!walk_any_hit) out_d=plane_divide(dot(o,n),dot(target,n),dot(dir,n),out_d);
}
// 1 when the terrain leaves the segment e clear, 0 when it blocks it.
float ray_vs_vox_shadow(vec3 o,vec3 dir,vec2 e){
  vec3 inv=1.0/dir;
  vec3 i_next=vec3(greaterThanEqual(inv,vec3(0.0)));
  vec3 i_sign=2.0*i_next-1.0;
  vec3 n=vec3(0.0);
  e=ray_vs_aabb_ia(o,inv,e,n,vol_bound[0],vol_bound[1]);
  if(e.x>=e.y) return 1.0;
  vec2 i_pos=clamp(floor(o.xy+dir.xy*e.x),vec2(0.0),mipmap_size.xy-1.0);
  float lod=walk_start_level(i_pos,o.z+dir.z*e.x);
  int it=0;
  while(it<100000&&e.x<e.y){
    float s=1.0,end=e.y;
    vec2 i_cell=vec2(0.0),t=vec2(0.0);
    vec4 leaf_H=vec4(0.0);
    bool candidate=false;
    for(;it<100000&&e.x<e.y;it++){
      lod=clamp(lod,mipmap_lod.x,mipmap_lod.y);
      s=exp2i(lod);
      i_cell=floor(i_pos*(1.0/s))*s;
      vec2 i_end=i_cell+i_next.xy*s;
      t=(i_end-o.xy)*inv.xy;
      t=mix(t,vec2(1e30),isnan(t));
      end=min(min(t.x,t.y),e.y);
      float z0=o.z+dir.z*e.x;
      float z1=o.z+dir.z*end;
      bool leaf=lod<=mipmap_lod.x;
#ifdef WALK_BOUNDS
      float h=walk_height(i_pos,lod,leaf);
#endif
#ifdef PRIM_BICUBIC
      // heightLod is the surface's bound of the cell: one read serves a leaf and any other node.
      float h=heightLod(i_pos,lod);
#endif
#ifndef PRIM_CUBE
      if(leaf){
#ifdef WALK_BOUNDS
        float bound=h;
#else
        vec4 H=vec4(heightLod(i_pos,lod),heightLod(i_pos+vec2(s,0.0),lod),heightLod(i_pos+vec2(0.0,s),lod),heightLod(i_pos+vec2(s,s),lod));
        float bound=max4(H);
        leaf_H=H;
#endif
        if(bound>0.0&&min(z0,z1)<=bound){candidate=true;break;}
      }else
#endif
      {
#if !defined(WALK_BOUNDS)&&!defined(PRIM_BICUBIC)
        float h=heightLod(i_pos,lod);
#endif
        if(h>0.0&&z0<=h){
          if(leaf) return 0.0;
          lod-=1.0;
          continue;
        }
        if(h>0.0&&z1<=h){
          if(leaf) return 0.0;
          e.x=(h-o.z)/dir.z;
          i_pos=clamp(floor(o.xy+dir.xy*e.x),i_cell,i_cell+s-1.0);
          lod-=1.0;
          continue;
        }
      }
      walk_advance(o,dir,i_sign,t,end,i_cell,s,e,n,i_pos,lod);
    }
    if(!candidate) break;
#ifndef PRIM_CUBE
#ifdef WALK_BOUNDS
    leaf_H=vec4(heightLod(i_pos,lod),heightLod(i_pos+vec2(s,0.0),lod),heightLod(i_pos+vec2(0.0,s),lod),heightLod(i_pos+vec2(s,s),lod));
#endif
    if(ray_vs_prim_shadow(o,dir,vec2(e.x,clamp(end,e.x,e.y)),i_cell,leaf_H,s)<0.5) return 0.0;
    walk_advance(o,dir,i_sign,t,end,i_cell,s,e,n,i_pos,lod);
    it++;
#endif
  }
  return 1.0;
}
// Nearest of terrain and ground; d is INF on entry and the hit distance on return.
vec2 ray_vs_world(vec3 o,vec3 dir,inout float d,inout vec3 n){
  vec2 id=vec2(ID_AIR);
  n=vec3(0.0);
  ray_vs_vox(o,dir,vec2(OFFSET,d),d,n,id);
#ifdef OPT_GROUND
  ray_vs_ground(o,dir,vec2(OFFSET,d),d,n,id);
#endif
  return id;
}
// Visibility along dir up to distance d (INF: unbounded).
float shadow(vec3 o,vec3 dir,float d){
  if(d>0.0) d=max(d-MIN,0.0);
#ifdef OPT_GROUND
  if(ray_vs_ground_shadow(o,dir,vec2(OFFSET,d))<0.5) return 0.0;
#endif
  if(ray_vs_vox_shadow(o,dir,vec2(OFFSET,d))<0.5) return 0.0;
  return 1.0;
}
#ifdef OPT_ORTH
// Moves an orthographic eye to the scene so the image plane never cuts the terrain.
void CorrectDepth(inout vec3 o,vec3 dir){
  float depth=0.0;
  bool has=false;
#ifdef OPT_GROUND
  if(dir.z<0.0){depth=(ground.z+1.0-o.z)/dir.z;has=true;}
#endif
  vec2 b=ray_vs_aabb_through(o,1.0/dir,vol_bound[0]-BOUND_BORDER,vol_bound[1]+BOUND_BORDER);
  if(b.x<b.y&&(!has||b.x<depth)) depth=b.x;
  o+=dir*depth;
}
#endif
